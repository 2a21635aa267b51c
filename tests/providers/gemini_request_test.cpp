/*
 * Pins the translation of a chat request into a Gemini generateContent call: URL, headers,
 * contents, generation settings, tools and the x-gemini extension. Most tests start from a
 * one-message request, merge in the members under test and look at one part of the built body
 * through a chain of small helpers. Two tables call the thinking-level and tool-config functions
 * directly, where many inputs map to few results. Refusals are checked by kind, status and
 * message. The last tests show that the provider's method gives the same result and that the
 * caller's request stays unchanged.
 */
#include "providers/gemini_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Json = nlohmann::json;

const GeminiProvider& test_provider() {
  static const GeminiProvider provider("kg", "http://127.0.0.1:9/v1beta");
  return provider;
}

// Hands back the result unopened, so a test can look at either the built request or the error.
GatewayResult<gateway::UpstreamRequest> build(const std::string& model, const Json& request) {
  return gemini_build_request(test_provider(), model, request);
}

// Members of extra are added to the request or replace those of the same name. The "gemini/x" in
// the body does not pick the model: as an argument it would be refused for its slash, yet these
// requests build, so the URL follows the argument alone.
Json user_hi(const Json& extra = Json::object()) {
  Json request{{"model", "gemini/x"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  for (const auto& [name, value] : extra.items()) request[name] = value;
  return request;
}

// A failed build is recorded with EXPECT and yields null, because the ASSERT macros return without
// a value and can't be used in a function that returns one.
Json built_body(const std::string& model, const Json& request) {
  auto built = build(model, request);
  EXPECT_TRUE(built) << built.error().display();
  return built ? built->body : Json();
}

// Returns a copy, or null when the body has no generationConfig. Indexing that copy with a missing
// name gives null, so a test that must tell null from absent has to use contains.
Json generation_config(const Json& extra, const std::string& model = "gemini-2.5-flash") {
  return built_body(model, user_hi(extra)).value("generationConfig", Json());
}

// ASSERT leaves only this helper, so the calling test goes on after a failure here. A refusal made
// before sending carries no retry time, as the same request would fail again.
void expect_refusal(const std::string& model, const Json& request, const std::string& message) {
  auto built = build(model, request);
  ASSERT_FALSE(built) << "built: " << built->url;
  EXPECT_TRUE(built.error().is(GatewayError::Kind::ProviderError)) << built.error().display();
  EXPECT_EQ(built.error().status, 400);
  EXPECT_EQ(built.error().text, message);
  EXPECT_FALSE(built.error().retry_after.has_value());
}

TEST(GeminiBuildRequest, SmallestRequestByteForByte) {
  // The system message must leave the contents and turn up as systemInstruction, so only the
  // user's message remains as a turn.
  const Json request = Json::parse(
      R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}],"temperature":0.2,)"
      R"("max_tokens":100,"stop":["x"],"reasoning_effort":"none"})");
  const auto built = build("gemini-2.5-flash", request);
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1beta/models/gemini-2.5-flash:generateContent");
  const gateway::HeaderList expected = {{"Content-Type", "application/json"}, {"x-goog-api-key", "kg"}};
  EXPECT_EQ(built->headers, expected);
  // Comparing text is stricter than comparing Json values, where nlohmann takes 100 and 100.0 as
  // equal. Members come out in alphabetical order, and effort "none" becomes "minimal" for this
  // model.
  EXPECT_EQ(corvane::json::to_json_string(built->body),
            R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":100,)"
            R"("stopSequences":["x"],"temperature":0.2,"thinkingConfig":{"includeThoughts":true,)"
            R"("thinkingLevel":"minimal"}},"systemInstruction":{"parts":[{"text":"S"}]}})");
}

TEST(GeminiBuildRequest, StreamingOnlyForTheBooleanTrue) {
  const auto streamed = build("gemini-2.5-flash", user_hi({{"stream", true}}));
  ASSERT_TRUE(streamed) << streamed.error().display();
  EXPECT_EQ(streamed->url, "http://127.0.0.1:9/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  // The flag chooses the endpoint and must not be passed on in the body.
  EXPECT_FALSE(streamed->body.contains("stream"));
  // Text "true" and the number 1 are not read as true; they get the whole-answer endpoint just as
  // false does.
  for (const Json& stream : {Json("true"), Json(false), Json(1)}) {
    const auto whole = build("gemini-2.5-flash", user_hi({{"stream", stream}}));
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->url, "http://127.0.0.1:9/v1beta/models/gemini-2.5-flash:generateContent") << stream;
  }
}

TEST(GeminiBuildRequest, KeyTravelsOnlyInItsHeader) {
  const GeminiProvider keyless("", "http://127.0.0.1:9/v1beta");
  const auto built = gemini_build_request(keyless, "gemini-2.5-flash", user_hi());
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->headers, (gateway::HeaderList{{"Content-Type", "application/json"}}));

  // The streaming URL already has a query string, which makes it the likelier place for a key to
  // slip into.
  const auto keyed = build("gemini-2.5-flash", user_hi({{"stream", true}}));
  ASSERT_TRUE(keyed) << keyed.error().display();
  EXPECT_EQ(keyed->url.find("kg"), std::string::npos);
}

TEST(GeminiBuildRequest, ModelIdMustBeOnePathSegment) {
  // Each id would alter or blur the path: ":" marks the start of the method name, "%2F" is an
  // encoded slash, "?" and "#" end the path, and "." and ".." are steps between folders. The last
  // id holds a letter outside ASCII.
  for (const char* model : {"a/../b", "x?y", "", ".", "..", "gemini/x", "a b", "a#b", "a%2Fb", "a:b", "a\\b",
                            "gemin\xC3\xAF"}) {
    expect_refusal(model, user_hi(), "invalid model id");
  }
  // Dots are refused only when the whole id is "." or "..". Three dots, or a dot before a letter,
  // have no special meaning in a path.
  for (const char* model : {"gemini-2.5-flash", "a.b_c-D9", "...", ".x"}) {
    const auto built = build(model, user_hi());
    ASSERT_TRUE(built) << model << ": " << built.error().display();
    EXPECT_EQ(built->url, std::string("http://127.0.0.1:9/v1beta/models/") + model + ":generateContent");
  }
}

TEST(GeminiBuildRequest, GenerationConfigCopiesWhatIsPresent) {
  EXPECT_EQ(generation_config(Json::object()), Json::parse(R"({"thinkingConfig":{"includeThoughts":true}})"));
  // A max_tokens that is present wins even when null, so the 100 beside it is not used.
  EXPECT_EQ(generation_config({{"max_tokens", nullptr}, {"max_completion_tokens", 100}})["maxOutputTokens"], Json());
  // The indexed check above would also pass for an absent member; this one proves that the null is
  // really sent.
  EXPECT_TRUE(generation_config({{"max_tokens", nullptr}}).contains("maxOutputTokens"));
  EXPECT_EQ(generation_config({{"max_completion_tokens", 100}})["maxOutputTokens"], 100);
  // A single stop text is wrapped into a list, while a list is taken as it is.
  EXPECT_EQ(generation_config({{"stop", "x"}})["stopSequences"], Json::array({"x"}));
  EXPECT_EQ(generation_config({{"stop", {"x", "y"}}})["stopSequences"], Json::array({"x", "y"}));
  // Values are copied without a type check, so "hot" goes through as the temperature. The seed and
  // presence_penalty members are dropped.
  EXPECT_EQ(corvane::json::to_json_string(generation_config(
                {{"top_p", 0.5}, {"top_k", 40}, {"temperature", "hot"}, {"seed", 1}, {"presence_penalty", 1}})),
            R"({"temperature":"hot","thinkingConfig":{"includeThoughts":true},"topK":40,"topP":0.5})");
}

TEST(GeminiBuildRequest, ThinkingLevelFromTheRequestedEffort) {
  // The text "(none)" stands for a missing thinkingLevel, so absence can be compared like a level.
  const auto level = [](const Json& extra, const std::string& model = "gemini-2.5-flash") {
    return generation_config(extra, model)["thinkingConfig"].value("thinkingLevel", std::string("(none)"));
  };
  EXPECT_EQ(level({{"reasoning_effort", "none"}}, "gemini-3.1-pro-preview"), "low");
  EXPECT_EQ(level({{"reasoning_effort", "none"}}, "gemini-2.5-flash"), "minimal");
  // An effort that is no string counts as absent and output_config is asked instead; a usable
  // reasoning_effort wins over output_config, as the "medium" case below shows.
  EXPECT_EQ(level({{"reasoning_effort", 5}, {"output_config", {{"effort", "high"}}}}), "high");
  EXPECT_EQ(level({{"reasoning_effort", 5}}), "(none)");
  EXPECT_EQ(level({{"output_config", {{"effort", "low"}}}}), "low");
  EXPECT_EQ(level({{"reasoning_effort", "medium"}, {"output_config", {{"effort", "high"}}}}), "medium");
  // Pro mode lifts low to medium, but only for the exact text "pro". It does not lift "none", and
  // without any effort no level is sent at all.
  EXPECT_EQ(level({{"reasoning_mode", "pro"}, {"reasoning_effort", "low"}}), "medium");
  EXPECT_EQ(level({{"reasoning_mode", "PRO"}, {"reasoning_effort", "low"}}), "low");
  EXPECT_EQ(level({{"reasoning_mode", "pro"}, {"reasoning_effort", "none"}}), "minimal");
  EXPECT_EQ(level({{"reasoning_mode", "pro"}}), "(none)");
}

TEST(GeminiThinkingLevel, Table) {
  struct Case {
    const char* model;
    bool pro;
    const char* effort;
    const char* level;
  };
  // Without pro, minimal and low give low, medium gives medium, and high and xhigh give high. Pro
  // goes one step up and stops at high. An unknown effort counts as medium, so "" with pro gives
  // high, and efforts are case-sensitive: "High" gives medium. "none" gives minimal, except for
  // some models where it gives low; those are found inside the id whatever its case, as
  // "x-3.8-FLASH" shows.
  const std::vector<Case> cases = {
      {"gemini-2.5-flash", false, "minimal", "low"},   {"gemini-2.5-flash", true, "minimal", "medium"},
      {"gemini-2.5-flash", false, "low", "low"},       {"gemini-2.5-flash", true, "low", "medium"},
      {"gemini-2.5-flash", false, "medium", "medium"}, {"gemini-2.5-flash", true, "medium", "high"},
      {"gemini-2.5-flash", false, "high", "high"},     {"gemini-2.5-flash", true, "high", "high"},
      {"gemini-2.5-flash", false, "xhigh", "high"},    {"gemini-2.5-flash", true, "max", "high"},
      {"gemini-2.5-flash", false, "none", "minimal"},  {"gemini-2.5-flash", true, "none", "minimal"},
      {"Gemini-3.1-PRO", false, "none", "low"},        {"gemini-3.7-flash-lite", true, "none", "low"},
      {"x-3.8-FLASH", false, "none", "low"},           {"gemini-3-pro", false, "none", "minimal"},
      {"gemini-2.5-flash", false, "High", "medium"},   {"gemini-2.5-flash", true, "", "high"},
      {"gemini-2.5-flash", false, "turbo", "medium"},  {"gemini-3.1-pro", false, "NONE", "medium"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gemini_thinking_level(c.model, c.pro, c.effort), c.level) << c.model << " " << c.pro << " " << c.effort;
  }
}

TEST(GeminiBuildRequest, ExtensionMembersGoToTheTopLevel) {
  const Json extension = Json::parse(
      R"({"thinkingConfig":{"thinkingBudget":0},"generationConfig":{"temperature":9},)"
      R"("safetySettings":[{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"}],"cachedContent":"c/1"})");
  // The extension's thinkingConfig is placed inside generationConfig and replaces the derived one
  // whole, so neither the high effort nor includeThoughts remains. The extension's own
  // generationConfig is not merged, so temperature 9 disappears. Its other members land at the top
  // level.
  const Json body = built_body("gemini-2.5-flash", user_hi({{"x-gemini", extension}, {"reasoning_effort", "high"}}));
  EXPECT_EQ(corvane::json::to_json_string(body),
            R"({"cachedContent":"c/1","contents":[{"parts":[{"text":"hi"}],"role":"user"}],)"
            R"("generationConfig":{"thinkingConfig":{"thinkingBudget":0}},)"
            R"("safetySettings":[{"category":"HARM_CATEGORY_HARASSMENT","threshold":"BLOCK_NONE"}]})");

  // An extension's contents take the place of those built from the messages. The extra pair of
  // braces around the text makes parts a list of one object; with one pair fewer it would be an
  // object.
  const Json replaced = built_body(
      "gemini-2.5-flash",
      user_hi({{"x-gemini", {{"contents", Json::array({Json{{"role", "user"}, {"parts", {{{"text", "mine"}}}}}})}}}}));
  EXPECT_EQ(corvane::json::to_json_string(replaced["contents"]), R"([{"parts":[{"text":"mine"}],"role":"user"}])");

  // An extension that is no object is ignored, which leaves just contents and generationConfig.
  EXPECT_EQ(built_body("gemini-2.5-flash", user_hi({{"x-gemini", "not an object"}})).size(), 2U);
}

TEST(GeminiBuildRequest, ToolsBecomeOneDeclarationList) {
  // Four shapes of tool: without description or parameters, without a name, flat, and with members
  // Gemini is not sent. The nameless one is dropped, missing parts are filled with an empty
  // description and an empty object schema, and strict and cache_control are left out.
  const Json tools = Json::parse(
      R"([{"type":"function","function":{"name":"f"}},{"type":"function","function":{"description":"nameless"}},)"
      R"({"name":"bare","description":"d","parameters":{"type":"object","properties":{"a":{"type":"string"}}}},)"
      R"({"type":"function","strict":true,"cache_control":{"type":"ephemeral"},)"
      R"("function":{"name":"g","description":"G","strict":true,"parameters":{"type":"object","properties":{}}}}])");
  EXPECT_EQ(corvane::json::to_json_string(gemini_tools(tools)),
            R"([{"functionDeclarations":[{"description":"","name":"f","parameters":{"properties":{},"type":"object"}},)"
            R"({"description":"d","name":"bare","parameters":{"properties":{"a":{"type":"string"}},"type":"object"}},)"
            R"({"description":"G","name":"g","parameters":{"properties":{},"type":"object"}}]}])");
  // An empty list still gives a declaration list, but a tools member that is no list gives no
  // tools at all.
  EXPECT_EQ(corvane::json::to_json_string(built_body("gemini-2.5-flash", user_hi({{"tools", Json::array()}}))["tools"]),
            R"([{"functionDeclarations":[]}])");
  EXPECT_FALSE(built_body("gemini-2.5-flash", user_hi({{"tools", "f"}})).contains("tools"));
}

TEST(GeminiToolConfig, ModesByChoice) {
  const auto mode = [](const char* m) { return Json{{"functionCallingConfig", {{"mode", m}}}}; };
  const Json forced_f = Json::parse(R"({"functionCallingConfig":{"allowedFunctionNames":["f"],"mode":"ANY"}})");
  struct Case {
    Json choice;
    std::optional<Json> config;
  };
  // nullopt means that the choice decides nothing. As plain text only auto, none and required are
  // known, in lower case; "any" works only as an object's type. A single function must be nested
  // and have a text name. Among allowed tools, "required" becomes ANY and "auto" becomes
  // VALIDATED, each with the list of names, and an unknown mode gives nothing.
  const std::vector<Case> cases = {
      {"auto", mode("AUTO")},
      {"none", mode("NONE")},
      {"required", mode("ANY")},
      {"any", std::nullopt},
      {"AUTO", std::nullopt},
      {{{"type", "auto"}}, mode("AUTO")},
      {{{"type", "none"}}, mode("NONE")},
      {{{"type", "any"}}, mode("ANY")},
      {{{"type", "required"}}, mode("ANY")},
      {{{"type", "function"}, {"function", {{"name", "f"}}}}, forced_f},
      {{{"type", "function"}, {"function", {{"name", 7}}}}, std::nullopt},
      {{{"type", "function"}, {"function", "f"}}, std::nullopt},
      {{{"function", {{"name", "f"}}}}, std::nullopt},
      {{{"type", "tool"}, {"name", "f"}}, std::nullopt},
      {Json::object(), std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      // A choice among some of the tools: any of them, or text or one of them, among their names.
      {Json::parse(R"({"type":"allowed_tools","allowed_tools":{"mode":"required","tools":[{"type":"function","function":{"name":"f"}},{"type":"custom","custom":{"name":"g"}}]}})"),
       // A custom tool is no function Gemini is told of.
       Json::parse(R"({"functionCallingConfig":{"allowedFunctionNames":["f"],"mode":"ANY"}})")},
      {Json::parse(R"({"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[{"type":"function","function":{"name":"f"}}]}})"),
       Json::parse(R"({"functionCallingConfig":{"allowedFunctionNames":["f"],"mode":"VALIDATED"}})")},
      // The flat entry names its function as the nested one; an empty name names none.
      {Json::parse(R"({"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[{"type":"function","name":"f"},)"
                   R"({"type":"function","function":{"name":""}},{"type":"function","function":{},"name":"g"}]}})"),
       Json::parse(R"({"functionCallingConfig":{"allowedFunctionNames":["f","g"],"mode":"VALIDATED"}})")},
      {Json::parse(R"({"type":"allowed_tools","allowed_tools":{"mode":"sometimes","tools":[]}})"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gemini_tool_config(c.choice), c.config) << c.choice;
  }
}

TEST(GeminiBuildRequest, ToolChoiceSetsOrKeepsTheToolConfig) {
  const Json tools = Json::parse(R"([{"type":"function","function":{"name":"f"}}])");
  EXPECT_EQ(built_body("gemini-2.5-flash", user_hi({{"tools", tools}, {"tool_choice", "required"}}))["toolConfig"],
            Json::parse(R"({"functionCallingConfig":{"mode":"ANY"}})"));
  const Json named = Json::parse(R"({"type":"function","function":{"name":"f"}})");
  // The expected members stand in another order than in the table above, which is fine because
  // Json objects compare by name and not by position.
  EXPECT_EQ(built_body("gemini-2.5-flash", user_hi({{"tools", tools}, {"tool_choice", named}}))["toolConfig"],
            Json::parse(R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}})"));
  // A choice that gives no mode leaves the extension's own toolConfig in place; one that does replaces it.
  const Json own = Json::parse(R"({"functionCallingConfig":{"mode":"AUTO"}})");
  const Json unnamed = Json::parse(R"({"type":"function","function":{}})");
  EXPECT_EQ(built_body("gemini-2.5-flash", user_hi({{"tool_choice", unnamed}, {"x-gemini", {{"toolConfig", own}}}}))["toolConfig"],
            own);
  // The request has no tools, yet the choice still sets the mode.
  EXPECT_EQ(built_body("gemini-2.5-flash", user_hi({{"tool_choice", "none"}, {"x-gemini", {{"toolConfig", own}}}}))["toolConfig"],
            Json::parse(R"({"functionCallingConfig":{"mode":"NONE"}})"));
}

TEST(GeminiBuildRequest, ToolRoundTripLeavesNoHiddenMembers) {
  // The tool message names only its call id, so the builder has to find the function name
  // "weather" through the assistant's call with that id. Arguments and tool result arrive as JSON
  // text and must leave as objects.
  const Json request = Json::parse(
      R"({"messages":[{"role":"user","content":"weather?"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
      R"("function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":"{\"c\":3}"}],)"
      R"("tools":[{"type":"function","function":{"name":"weather","parameters":{"type":"object",)"
      R"("properties":{"city":{"type":"string"}}}}}]})");
  const Json body = built_body("gemini-2.5-flash", request);
  const Json& contents = body["contents"];
  // The question, the call and the result each stay a turn of their own.
  ASSERT_EQ(contents.size(), 3U) << contents;
  const Json& call = contents[1]["parts"][0]["functionCall"];
  const Json& result = contents[2]["parts"][0]["functionResponse"];
  EXPECT_EQ(call["args"], Json::parse(R"({"city":"Oslo"})"));
  EXPECT_EQ(call["name"], "weather");
  EXPECT_EQ(result["name"], "weather");
  EXPECT_EQ(result["response"], Json::parse(R"({"c":3})"));
  // A client-issued call has no Gemini id: the upstream pairs the result with its call by name and position.
  EXPECT_EQ(call.value("id", Json()), result.value("id", Json()));
  // Searching the dumped text finds a leftover member at any depth, which checks on single members
  // would not.
  EXPECT_EQ(body.dump().find("_corvane"), std::string::npos) << body;
}

TEST(GeminiBuildRequest, StructuredOutputJoinsTheGenerationConfig) {
  const Json format = Json::parse(
      R"({"type":"json_schema","json_schema":{"name":"r","schema":{"type":"object",)"
      R"("properties":{"a":{"type":"string"}},"required":["a"]}}})");
  // Temperature 0 is in the request to show that a structured format adds to the other settings
  // and that a zero is not taken for unset.
  const Json config = generation_config({{"response_format", format}, {"temperature", 0}, {"x-shim", Json::object()}});
  EXPECT_EQ(config["responseMimeType"], "application/json");
  // Only the presence of the schema is checked here; its exact form is left open.
  EXPECT_TRUE(config.contains("responseSchema"));
  EXPECT_EQ(config["temperature"], 0);
  EXPECT_EQ(config["thinkingConfig"], Json::parse(R"({"includeThoughts":true})"));
}

TEST(GeminiBuildRequest, BuiltHistoryIsCheckedAsTheUpstreamSeesIt) {
  // Signed models need the first call of the current turn signed; an unsigned one is refused before sending.
  const Json request = Json::parse(
      R"({"messages":[{"role":"user","content":"go"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c","content":"1"}]})");
  auto built = build("gemini-3-pro-preview", request);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().status, 400);
  // Only the start of the message is fixed, so the detail after it may change without breaking
  // this test. The same history then builds for the 2.5 model, which shows that the model alone
  // decides.
  EXPECT_TRUE(built.error().text.starts_with("invalid tool history: ")) << built.error().text;
  EXPECT_TRUE(build("gemini-2.5-flash", request)) << "unsigned calls are fine for 2.x models";
}

TEST(GeminiBuildRequest, ComplexToolResultIsRefused) {
  Json request = user_hi();
  // The result below needs a call with the same id before it, so that the history is otherwise in
  // order and the complexity limit is the only reason to refuse.
  request["messages"].push_back(Json::parse(
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]})"));
  // Tool results are read as JSON when they can be, and 200 open brackets nest 200 levels deep.
  // The text is not valid JSON, yet it is refused and not passed on as plain text.
  request["messages"].push_back(Json{{"role", "tool"}, {"tool_call_id", "c"}, {"content", std::string(200, '[')}});
  expect_refusal("gemini-2.5-flash", request, "tool result exceeds JSON complexity limit");
}

TEST(GeminiBuildRequest, RequestShapeFailures) {
  // A request that is no object is reported as lacking a model, although one is passed as an
  // argument.
  auto array = build("gemini-2.5-flash", Json::array({1}));
  ASSERT_FALSE(array);
  EXPECT_TRUE(array.error().is(GatewayError::Kind::MissingModel)) << array.error().display();

  // Missing messages and messages of the wrong type give the same error. It is of the Json kind,
  // so its text is in json.message and not in text as for provider errors.
  for (const Json& request : {Json::object(), Json{{"messages", "hi"}}}) {
    auto built = build("gemini-2.5-flash", request);
    ASSERT_FALSE(built) << request;
    EXPECT_TRUE(built.error().is(GatewayError::Kind::Json)) << built.error().display();
    EXPECT_EQ(built.error().json.message, "missing messages array");
  }
}

TEST(GeminiBuildRequest, ProviderBuildsThroughIt) {
  // Effort and streaming change both the body and the URL, so a method that skipped either step
  // would give a different request.
  const Json request = user_hi({{"reasoning_effort", "low"}, {"stream", true}});
  const auto direct = build("gemini-2.5-flash", request);
  const auto through = test_provider().build_request("gemini-2.5-flash", request);
  // Both results must hold a value before they are opened below.
  ASSERT_TRUE(direct && through);
  EXPECT_EQ(*direct, *through);
}

TEST(GeminiBuildRequest, RequestIsOnlyRead) {
  // The request holds what a build has to rewrite: a system message, an input_text part, a tool
  // without parameters and an extension.
  const Json request = Json::parse(
      R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":[{"type":"input_text","text":"x"}]}],)"
      R"("tools":[{"type":"function","function":{"name":"f"}}],"x-gemini":{"thinkingConfig":{}}})");
  // Comparing with a copy taken beforehand shows any part that was moved out or changed in place.
  const Json copy = request;
  ASSERT_TRUE(build("gemini-2.5-flash", request));
  EXPECT_EQ(request, copy);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
