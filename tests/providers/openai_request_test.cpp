/*
 * Checks how chat-style requests become OpenAI Responses requests: the URL, headers and body when
 * a build succeeds, and the error when it is refused. Many cases take the one-message request from
 * hello(), add the members under test and read the result through built_body(), which goes by way
 * of build() to openai_build_request. The smaller rules for effort, tool choice and tools are also
 * called directly. A closing table pins the exact bytes of whole bodies and runs each request
 * through both the free function and OpenAiProvider, so the two paths cannot drift apart.
 */
#include "providers/openai_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/dump_text.hpp"
#include "json/write.hpp"
#include "providers/openai_family.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::ReplayScope;
using Json = nlohmann::json;

ReplayScope responses_scope(std::string model) {
  return ReplayScope{"openai", std::move(model), model::WireFormat::openai_responses, std::nullopt, std::nullopt};
}

// The same model name goes to the builder and into the replay scope, so a test cannot set them
// apart by accident. The request's own "model" member is a separate input and may differ.
GatewayResult<gateway::UpstreamRequest> build(const std::string& model, const Json& request) {
  // A fresh budget for each build keeps one case from starting with whatever an earlier case left
  // in it.
  schema::RequestSchemaBudget budget;
  return openai_build_request("sk-test", "http://127.0.0.1:9/v1", model, request, responses_scope(model), budget);
}

// ASSERT macros need a void function, so a failed build is recorded with EXPECT and a null Json is
// returned. The error text is streamed only when the check fails, so error() is not called on a
// successful result.
Json built_body(const std::string& model, const Json& request) {
  auto built = build(model, request);
  EXPECT_TRUE(built) << built.error().display();
  return built ? built->body : Json();
}

// Members of extra are written over the base request, so a case can replace "messages" or "model"
// as well as add to them. The base names the model "openai/gpt-x" while callers pass a name such
// as "gpt-x" to the builder, which lets the tests see that the body takes the passed name.
Json hello(Json extra = Json::object()) {
  Json request{{"model", "openai/gpt-x"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  for (const auto& [name, value] : extra.items()) request[name] = value;
  return request;
}

// Even the smallest request gains two members nobody asked for: store is false, and include asks
// for the encrypted reasoning content.
TEST(OpenAiBuildRequest, SmallestRequestByteForByte) {
  const auto built = build("gpt-x", Json::parse(R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1/responses");
  const gateway::HeaderList expected = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(built->headers, expected);
  // nlohmann::json keeps object members sorted by key, so the expected text is in alphabetical
  // order and not in the order the members were set.
  EXPECT_EQ(corvane::json::to_json_string(built->body),
            R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"model":"gpt-x","store":false})");
}

TEST(OpenAiBuildRequest, ProviderBuildsThroughIt) {
  // The trailing slash is deliberate: "/responses" is appended to the base without tidying it,
  // which gives the double slash expected below.
  const OpenAiProvider provider("sk-test", "http://127.0.0.1:9/v1/");
  const auto built = provider.build_request("gpt-x", hello());
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1//responses") << "the base is used as stored";
  EXPECT_EQ(built->body["model"], "gpt-x");
}

TEST(OpenAiBuildRequest, ReasoningSettingsByModel) {
  struct Case {
    const char* model;
    Json extra;
    // An empty optional means the body must have no "reasoning" member at all, which is different
    // from a member holding null.
    std::optional<Json> reasoning;
  };
  // The effort is first fitted to the model: "max" stays for gpt-5.6-sol and gpt-6-sol but becomes
  // "xhigh" for gpt-5.4 and gpt-x. A mode of "pro" is sent as "mode" where the model supports it;
  // elsewhere it raises the effort, so gpt-x with "medium" sends "high", and with no effort given
  // also "high". "none" is not raised and turns the summary to null. The mode is matched exactly,
  // so "Pro" has no effect. An effort that is not a string, such as 3, gives way to
  // output_config.effort, and if that is no string either, nothing is sent.
  const std::vector<Case> cases = {
      {"gpt-x", Json::object(), std::nullopt},
      {"gpt-5.4-mini", {{"reasoning_effort", "none"}}, Json::parse(R"({"effort":"none","summary":null})")},
      {"gpt-5.6-sol", {{"reasoning_effort", "max"}}, Json::parse(R"({"effort":"max","summary":"auto"})")},
      {"gpt-6-sol", {{"reasoning_effort", "max"}}, Json::parse(R"({"effort":"max","summary":"auto"})")},
      {"gpt-5.4", {{"reasoning_effort", "max"}}, Json::parse(R"({"effort":"xhigh","summary":"auto"})")},
      {"gpt-x", {{"reasoning_effort", "max"}}, Json::parse(R"({"effort":"xhigh","summary":"auto"})")},
      {"Foo-PRO", {{"reasoning_effort", "low"}}, Json::parse(R"({"effort":"medium","summary":"auto"})")},
      {"gpt-6-astra", {{"reasoning_effort", "minimal"}}, Json::parse(R"({"effort":"low","summary":"auto"})")},
      {"gpt-x", {{"reasoning_effort", "medium"}, {"reasoning_mode", "pro"}},
       Json::parse(R"({"effort":"high","summary":"auto"})")},
      {"gpt-6-sol", {{"reasoning_effort", "medium"}, {"reasoning_mode", "pro"}},
       Json::parse(R"({"effort":"medium","mode":"pro","summary":"auto"})")},
      {"gpt-x", {{"reasoning_effort", "medium"}, {"reasoning_mode", "Pro"}},
       Json::parse(R"({"effort":"medium","summary":"auto"})")},
      {"gpt-x", {{"reasoning_effort", 3}, {"output_config", {{"effort", "low"}}}},
       Json::parse(R"({"effort":"low","summary":"auto"})")},
      {"gpt-x", {{"output_config", {{"effort", 2}}}}, std::nullopt},
      {"gpt-6-luna", {{"reasoning_mode", "pro"}}, Json::parse(R"({"mode":"pro","summary":"auto"})")},
      {"gpt-x", {{"reasoning_mode", "pro"}}, Json::parse(R"({"effort":"high","summary":"auto"})")},
      {"gpt-x", {{"reasoning_effort", "none"}, {"reasoning_mode", "pro"}},
       Json::parse(R"({"effort":"none","summary":null})")},
  };
  for (const Case& c : cases) {
    // The trace names the model and the added members, since a failure inside the loop would
    // otherwise not tell which row it came from.
    SCOPED_TRACE(std::string(c.model) + " " + c.extra.dump());
    const Json body = built_body(c.model, hello(c.extra));
    if (c.reasoning) {
      EXPECT_EQ(body["reasoning"], *c.reasoning);
    } else {
      // Absence is checked with contains(), because a member sent as null would still reach the
      // upstream.
      EXPECT_FALSE(body.contains("reasoning"));
    }
  }
}

// raise_effort moves one step up: minimal, low, medium, high, xhigh. "none" stays, and a value
// outside the known spellings goes to "xhigh", as "Medium" with its capital shows.
TEST(OpenAiBuildRequest, EffortRules) {
  EXPECT_EQ(raise_effort("minimal"), "low");
  EXPECT_EQ(raise_effort("low"), "medium");
  EXPECT_EQ(raise_effort("medium"), "high");
  EXPECT_EQ(raise_effort("none"), "none");
  EXPECT_EQ(raise_effort("high"), "xhigh");
  EXPECT_EQ(raise_effort("Medium"), "xhigh");
  // Letter case is ignored for the 5.6 family and for the "-pro" ending, but "GPT-6-SOL" is turned
  // down although the table above gives "gpt-6-sol" a mode.
  EXPECT_TRUE(supports_reasoning_mode("GPT-5.6-mini"));
  EXPECT_TRUE(supports_reasoning_mode("o3-Pro"));
  EXPECT_FALSE(supports_reasoning_mode("GPT-6-SOL"));
  // The floor and ceiling depend on the model: "max" survives for gpt-6-astra, "minimal" is lifted
  // to "low" for gpt-5.4-nano, and gpt-4o keeps "minimal".
  EXPECT_EQ(openai_effort_for_model("gpt-6-astra", "max"), "max");
  EXPECT_EQ(openai_effort_for_model("gpt-5.4-nano", "minimal"), "low");
  EXPECT_EQ(openai_effort_for_model("gpt-4o", "minimal"), "minimal");
}

// One crowded request shows which source wins when several set the same thing, and which chat
// members must not leak into a Responses body.
TEST(OpenAiBuildRequest, SystemTextsExtensionAndCopiedMembers) {
  const Json request = Json::parse(R"({
    "model":"gpt-x",
    "messages":[{"role":"system","content":"S1"},{"role":"user","content":"hi"},
                {"role":"developer","content":[{"type":"text","text":"S2"}]}],
    "max_tokens":100,"max_completion_tokens":200,"temperature":0.5,"top_p":0.9,"top_k":4,"stop":["x"],
    "thinking":{"type":"enabled"},"speed":"fast","parallel_tool_calls":false,"service_tier":"flex",
    "previous_response_id":"resp_1",
    "x-openai":{"store":true,"include":["a"],"instructions":"X"}})");
  const Json body = built_body("gpt-x", request);
  // System and developer texts are gathered from anywhere in the history, whether plain strings or
  // text parts, and joined with a blank line. Here they also replace the "X" that the extension
  // supplied, and the input keeps just the user message.
  EXPECT_EQ(body["instructions"], "S1\n\nS2");
  EXPECT_EQ(body["input"], Json::parse(R"([{"content":"hi","role":"user"}])"));
  // The extension asked for store to be true; the builder's false wins.
  EXPECT_EQ(body["store"], false);
  // The caller's include list is kept, and the encrypted reasoning entry is added after it and not
  // put in its place.
  EXPECT_EQ(body["include"], Json::parse(R"(["a","reasoning.encrypted_content"])"));
  // With both limits given, max_tokens (100) wins over max_completion_tokens (200). The latter
  // counts when it stands alone, as the 7 below shows.
  EXPECT_EQ(body["max_output_tokens"], 100);
  // speed "fast" is translated to a priority object and the speed member itself is dropped. The
  // match is exact, so "Fast" below produces no priority.
  EXPECT_EQ(body["priority"], Json::parse(R"({"type":"default_with_boost"})"));
  EXPECT_EQ(body["parallel_tool_calls"], false);
  EXPECT_EQ(body["service_tier"], "flex");
  for (const char* absent : {"temperature", "top_p", "top_k", "stop", "thinking", "messages", "max_tokens",
                             "max_completion_tokens", "speed", "x-openai", "previous_response_id"}) {
    EXPECT_FALSE(body.contains(absent)) << absent;
  }

  const Json only_completion = built_body("gpt-x", hello({{"max_completion_tokens", 7}, {"speed", "Fast"}}));
  EXPECT_EQ(only_completion["max_output_tokens"], 7);
  EXPECT_FALSE(only_completion.contains("priority"));

  // An extension's input of another shape goes as it is, system messages and all.
  const Json raw = built_body("gpt-x", hello({{"x-openai", {{"input", "raw text"}}}}));
  // The string replaces the input that would have been built from the messages, so there is no
  // history left to take system texts from.
  EXPECT_EQ(raw["input"], "raw text");
  EXPECT_FALSE(raw.contains("instructions"));

  // Without system text an extension's instructions stay.
  EXPECT_EQ(built_body("gpt-x", hello({{"x-openai", {{"instructions", "X"}}}}))["instructions"], "X");
}

// Each refusal comes back as an error value and not as an exception, so the tests first assert
// that the result is empty and then read error().
TEST(OpenAiBuildRequest, Refusals) {
  const auto not_array = build("gpt-x", hello({{"include", "x"}}));
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error(), GatewayError::provider_error(400, "include must be an array"));

  // A request without messages gets the same error as one without a model, although a model is
  // given here.
  const auto no_messages = build("gpt-x", Json{{"model", "gpt-x"}});
  ASSERT_FALSE(no_messages);
  EXPECT_EQ(no_messages.error(), GatewayError::missing_model());

  // The tool history is prepared and read back before anything is sent.
  const auto unanswered = build("gpt-x", Json::parse(R"({"messages":[{"role":"user","content":"x"},
      {"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"));
  // Call c1 has no tool message after it, so the history is rejected before a body exists.
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), GatewayError::provider_error(400, "invalid tool history: tool calls must be answered "
                                                                  "before requesting another assistant turn"));

  // x-cache has to be an object, as in the cache key test further down; a bare string is refused
  // with the message that describes the expected form.
  const auto bad_cache = build("gpt-x", hello({{"x-cache", "k"}}));
  ASSERT_FALSE(bad_cache);
  EXPECT_EQ(bad_cache.error().status, 400);
  EXPECT_EQ(bad_cache.error().text,
            "invalid x-cache: expected segments with message indices and static/session/turn stability");
}

TEST(OpenAiBuildRequest, ToolChoices) {
  struct Case {
    Json given;
    Json expected;
  };
  // Each row is a Case of two Json values, so {"auto", "auto"} is a given and an expected string
  // and not a Json array. Chat spellings are translated: "any" becomes "required", a named "tool"
  // becomes a flat "function", and a nested function name is lifted out. Choices that are already
  // flat stay as they are, and so do those that cannot be read, such as a "tool" with no name or a
  // type of 7.
  const std::vector<Case> cases = {
      {"auto", "auto"},
      {"required", "required"},
      {Json::parse(R"({"type":"any"})"), "required"},
      {Json::parse(R"({"type":"auto"})"), "auto"},
      {Json::parse(R"({"type":"none"})"), "none"},
      {Json::parse(R"({"type":"tool","name":"f"})"), Json::parse(R"({"type":"function","name":"f"})")},
      {Json::parse(R"({"type":"tool"})"), Json::parse(R"({"type":"tool"})")},
      {Json::parse(R"({"type":"function","function":{"name":"f"}})"), Json::parse(R"({"type":"function","name":"f"})")},
      {Json::parse(R"({"type":"function","name":"f"})"), Json::parse(R"({"type":"function","name":"f"})")},
      {Json::parse(R"({"type":"allowed_tools","mode":"auto"})"), Json::parse(R"({"type":"allowed_tools","mode":"auto"})")},
      // The chat form of a choice among some tools goes in the Responses form, its tools flat.
      {Json::parse(R"({"type":"allowed_tools","allowed_tools":{"mode":"required","tools":[)"
                   R"({"type":"function","function":{"name":"f"}},{"type":"custom","custom":{"name":"g"}},{"type":"mcp"}]}})"),
       Json::parse(R"({"type":"allowed_tools","mode":"required","tools":[{"type":"function","name":"f"},)"
                   R"({"type":"custom","name":"g"},{"type":"mcp"}]})")},
      {Json::parse(R"({"type":7})"), Json::parse(R"({"type":7})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.dump());
    // The rule is checked on its own and then through a full build, which proves that the builder
    // applies it to the tool_choice member.
    EXPECT_EQ(openai_tool_choice(c.given), c.expected);
    EXPECT_EQ(built_body("gpt-x", hello({{"tool_choice", c.given}}))["tool_choice"], c.expected);
  }
}

TEST(OpenAiBuildRequest, ToolsInTheFlatShape) {
  // Three kinds of tool are mixed: a nested chat function, a built-in tool with just a type, and
  // an MCP-style tool with inputSchema. The first loses its cache_control, the second passes
  // unchanged, and the third becomes a function whose title serves as its description.
  const Json tools = Json::parse(R"([
    {"type":"function","cache_control":{"type":"ephemeral"},
     "function":{"name":"f","description":"d","parameters":{"type":"object"},"strict":true}},
    {"type":"web_search"},
    {"name":"mcp","title":"T","inputSchema":{"type":"object"}}])");
  const Json body = built_body("gpt-x", hello({{"tools", tools}}));
  // The strict tool's schema is closed; the MCP tool's is normalised neutrally.
  EXPECT_EQ(body["tools"], Json::parse(R"([
    {"type":"function","name":"f","description":"d","strict":true,
     "parameters":{"type":"object","properties":{},"required":[],"additionalProperties":false}},
    {"type":"web_search"},
    {"type":"function","name":"mcp","description":"T","parameters":{"type":"object","properties":{}}}])"));
  // A tools value that is not an array is handed back as given.
  EXPECT_EQ(openai_tools("x"), "x");
  // When "function" is not an object there is nothing to lift out, so it is dropped. The type is
  // still set to "function", and other members such as "extra" survive.
  EXPECT_EQ(openai_function_tools(Json::parse(R"({"type":"custom","function":"f","extra":1})")),
            Json::parse(R"({"type":"function","extra":1})"));
}

TEST(OpenAiBuildRequest, CacheKeyAndStructuredOutput) {
  // Both places name a cache key: the one in x-cache wins, and prompt_cache_key is used when it
  // stands alone.
  const Json body = built_body("gpt-x", hello({{"prompt_cache_key", "k0"}, {"x-cache", {{"key", "k1"}}}}));
  EXPECT_EQ(body["prompt_cache_key"], "k1");
  EXPECT_FALSE(body.contains("x-cache"));
  EXPECT_EQ(built_body("gpt-x", hello({{"prompt_cache_key", "k0"}}))["prompt_cache_key"], "k0");

  const Json schema = Json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  // The format has to be merged into the extension's text settings and not replace them, so
  // verbosity must still be there beside it. With no name given, "response" is filled in, and
  // strict defaults to true.
  const Json formatted = built_body(
      "gpt-x", hello({{"response_format", {{"type", "json_schema"}, {"json_schema", {{"schema", schema}}}}},
                      {"x-openai", {{"text", {{"verbosity", "low"}}}}}}));
  // A strict schema must list every property as required, so the optional "a" becomes required but
  // may also be null, and additional properties are closed off.
  const Json closed = Json::parse(
      R"({"type":"object","properties":{"a":{"anyOf":[{"type":"string"},{"type":"null"}]}},"required":["a"],)"
      R"("additionalProperties":false})");
  EXPECT_EQ(formatted["text"], (Json{{"verbosity", "low"},
                                      {"format", {{"name", "response"}, {"schema", closed}, {"strict", true},
                                                  {"type", "json_schema"}}}}));
  EXPECT_FALSE(formatted.contains("response_format"));

  // An explicit strict of false must survive the default of true, and a given name must survive
  // the default name.
  const Json not_strict = built_body(
      "gpt-x", hello({{"response_format",
                       {{"type", "json_schema"}, {"json_schema", {{"name", "n"}, {"schema", schema}, {"strict", false}}}}}}));
  EXPECT_EQ(not_strict["text"]["format"]["name"], "n");
  EXPECT_EQ(not_strict["text"]["format"]["strict"], false);

  EXPECT_FALSE(built_body("gpt-x", hello({{"response_format", {{"type", "json_object"}}}})).contains("text"));
}

// A call issued earlier by this upstream goes back under the upstream's own call id and item id.
TEST(OpenAiBuildRequest, ToolHistoryUnderTheUpstreamsIds) {
  // The assistant's call carries a gateway id, and its wire_ids entry holds the upstream's pair,
  // call_up and fc_1. The tool message knows nothing but the gateway id, so the builder has to
  // carry the mapping over to it: both the call and its output must end up with call_up, or the
  // upstream could not match them.
  const Json request = Json::parse(R"({"messages":[
    {"role":"user","content":"weather?"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"call_cv_0123456789abcdef0123456789abcdef","type":"function",
      "function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"},
      "wire_ids":[{"provider":"openai","wire":"openai-responses","scope":"u","part_id":"0","id":"call_up","item_id":"fc_1"}]}]},
    {"role":"tool","tool_call_id":"call_cv_0123456789abcdef0123456789abcdef","content":"sunny"}]})");
  const Json body = built_body("gpt-x", request);
  // The assistant turn has null content and so adds a function_call item but no message item.
  EXPECT_EQ(body["input"], Json::parse(R"([{"content":"weather?","role":"user"},
    {"arguments":"{\"city\":\"Oslo\"}","call_id":"call_up","id":"fc_1","name":"get_weather","type":"function_call"},
    {"call_id":"call_up","output":"sunny","type":"function_call_output"}])"));
}


// Both texts are string literals, so the pointers stay valid for the whole run and the struct owns
// nothing.
struct SentCase {
  const char* model;
  const char* request;
  const char* body;  // the body's bytes as sent
};

// Requests of every shape the builder handles, awkward texts and odd members included, with the bytes each body
// goes out as: any change to how a body is built keeps these.
const std::vector<SentCase>& sent_cases() {
  static const std::vector<SentCase> table = {
      {"gpt-x", R"({"model":"openai/gpt-x","stream":true,"messages":[{"role":"user","content":"hi"}],"x-responses-controls":{}})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"model":"gpt-x","store":false,"stream":true})"},
      {"gpt-x", R"({"messages":[{"role":"system","content":"be \"brief\"\n"},{"role":"developer","content":""},
          {"role":"user","content":"q \\ \t\u0001 é 😀 \u2028"},{"role":"assistant","content":""},
          {"role":"assistant","content":"earlier"},{"role":"Other","content":"x"},{"role":"system","content":"late"}],
          "max_tokens":9,"temperature":0.5,"top_p":1,"top_k":4,"stop":["\n"],"stream":false})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":"q \\ \t\u0001 é 😀 )" "\u2028" R"(","role":"user"},{"content":"earlier","role":"assistant"},{"content":"x","role":"Other"}],"instructions":"be \"brief\"\n\n\n\n\nlate","max_output_tokens":9,"model":"gpt-x","store":false,"stream":false})"},
      {"gpt-5.6-sol", R"({"messages":[{"role":"user","content":"hi"}],"reasoning_effort":"minimal","reasoning_mode":"pro",
          "stream":"yes","max_tokens":-3})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"max_output_tokens":-3,"model":"gpt-5.6-sol","reasoning":{"effort":"low","mode":"pro","summary":"auto"},"store":false,"stream":"yes"})"},
      {"gpt-x-pro", R"({"messages":[{"role":"user","content":"hi"}],"reasoning_mode":"pro"})", R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"model":"gpt-x-pro","reasoning":{"mode":"pro","summary":"auto"},"store":false})"},
      {"gpt-x", R"({"messages":[{"role":"user","content":"hi"}],"reasoning_effort":7,"output_config":{"effort":"none"},
          "max_completion_tokens":5})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"max_output_tokens":5,"model":"gpt-x","reasoning":{"effort":"none","summary":null},"store":false})"},
      {"gpt-x", R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","cache_control":{"type":"ephemeral"},
          "function":{"name":"f","description":"d","parameters":{"type":"object","properties":{"a":{"type":"string"}}}}},
          {"type":"web_search"},{"name":"mcp","inputSchema":{"type":"object"}}],
          "tool_choice":{"type":"function","function":{"name":"f"}},"parallel_tool_calls":false})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"model":"gpt-x","parallel_tool_calls":false,"store":false,"tool_choice":{"name":"f","type":"function"},"tools":[{"description":"d","name":"f","parameters":{"properties":{"a":{"type":"string"}},"type":"object"},"type":"function"},{"type":"web_search"},{"name":"mcp","parameters":{"properties":{},"type":"object"},"type":"function"}]})"},
      {"gpt-x", R"({"messages":[{"role":"user","content":"hi"}],"tool_choice":{"type":"any"}})", R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"model":"gpt-x","store":false,"tool_choice":"required"})"},
      {"gpt-x", R"({"messages":[{"role":"user","content":[{"type":"text","text":"see","cache_control":{"type":"ephemeral"}},
          {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"high"}}]},
          {"role":"assistant","content":[{"type":"text","text":"a cat"}],"refusal":null,"annotations":[]}]})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"see","type":"input_text"},{"detail":"high","image_url":"data:image/png;base64,AAAA","type":"input_image"}],"role":"user"},{"content":[{"text":"a cat","type":"output_text"}],"role":"assistant"}],"model":"gpt-x","store":false})"},
      {"gpt-x", R"({"messages":[
          {"role":"user","content":"weather?"},
          {"role":"assistant","content":null,"reasoning_content":"think","tool_calls":[{"id":"call_cv_0123456789abcdef0123456789abcdef",
            "type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"},
            "wire_ids":[{"provider":"openai","wire":"openai-responses","scope":"u","part_id":"0","id":"call_up","item_id":"fc_1"}]}]},
          {"role":"tool","tool_call_id":"call_cv_0123456789abcdef0123456789abcdef","content":"sunny"},
          {"role":"user","content":"thanks"}]})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":"weather?","role":"user"},{"arguments":"{\"city\":\"Oslo\"}","call_id":"call_up","id":"fc_1","name":"get_weather","type":"function_call"},{"call_id":"call_up","output":"sunny","type":"function_call_output"},{"content":"thanks","role":"user"}],"model":"gpt-x","store":false})"},
      {"gpt-x", R"({"messages":[{"role":"user","content":"hi"}],"include":["a"],"service_tier":"flex","prompt_cache_key":"k",
          "prompt_cache_retention":"24h","safety_identifier":"s","speed":"fast","thinking":{"type":"enabled"},
          "unknown":{"deep":[1,2.5,null]},"x-openai":{"text":{"verbosity":"low"},"truncation":"auto","thinking":1}})",
       R"({"include":["a","reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"model":"gpt-x","priority":{"type":"default_with_boost"},"prompt_cache_key":"k","prompt_cache_retention":"24h","safety_identifier":"s","service_tier":"flex","store":false,"text":{"verbosity":"low"},"truncation":"auto"})"},
      {"gpt-x", R"({"messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_schema",
          "json_schema":{"name":"n","schema":{"type":"object","properties":{"a":{"type":"integer"}}}}},"x-cache":{"key":"ck"}})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"model":"gpt-x","prompt_cache_key":"ck","store":false,"text":{"format":{"name":"n","schema":{"additionalProperties":false,"properties":{"a":{"anyOf":[{"type":"integer"},{"type":"null"}]}},"required":["a"],"type":"object"},"strict":true,"type":"json_schema"}}})"},
      {"gpt-x", R"({"messages":[{"role":"user","content":"hi"}],"x-responses-controls":{"text":{"verbosity":"high"},
          "truncation":"auto"},"x-responses-tools":[{"type":"function","name":"g","parameters":{"type":"object"}}],
          "tool_choice":{"type":"function","name":"g"}})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"model":"gpt-x","store":false,"text":{"verbosity":"high"},"tool_choice":{"name":"g","type":"function"},"tools":[{"name":"g","parameters":{"properties":{},"type":"object"},"type":"function"}],"truncation":"auto"})"},
      {"gpt-x", R"({"messages":[{"role":"user","content":"both"},
          {"role":"assistant","content":"","tool_calls":[{"id":"call_cv_00000000000000000000000000000001","type":"function",
            "function":{"name":"f","arguments":"{}"},
            "wire_ids":[{"provider":"openai","wire":"openai-responses","scope":"u","part_id":"0","id":"call_a","item_id":"fc_a"}]}]},
          {"role":"assistant","content":null,"tool_calls":[{"id":"call_cv_00000000000000000000000000000002","type":"function",
            "function":{"name":"g","arguments":"{\"k\":[1]}"},
            "wire_ids":[{"provider":"openai","wire":"openai-responses","scope":"u","part_id":"0","id":"call_b","item_id":"fc_b"}]}]},
          {"role":"tool","tool_call_id":"call_cv_00000000000000000000000000000001","content":"one"},
          {"role":"tool","tool_call_id":"call_cv_00000000000000000000000000000002","content":"two"}],
          "x-responses-controls":{"parallel_tool_calls":true}})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":"both","role":"user"},{"arguments":"{}","call_id":"call_a","id":"fc_a","name":"f","type":"function_call"},{"arguments":"{\"k\":[1]}","call_id":"call_b","id":"fc_b","name":"g","type":"function_call"},{"call_id":"call_a","output":"one","type":"function_call_output"},{"call_id":"call_b","output":"two","type":"function_call_output"}],"model":"gpt-x","parallel_tool_calls":true,"store":false})"},
  };
  return table;
}

TEST(OpenAiBuildRequest, BodiesGoOutAsTheyDid) {
  // The base matches the one in build(), without a trailing slash, so the URL and headers of both
  // paths can be compared directly.
  const OpenAiProvider provider("sk-test", "http://127.0.0.1:9/v1");
  for (const SentCase& c : sent_cases()) {
    // The request text identifies the row, as several rows share the model name.
    SCOPED_TRACE(c.request);
    const Json request = Json::parse(c.request);
    const auto general = build(c.model, request);
    // ASSERT ends the whole test at the first failed build, because the lines after it read
    // through the result.
    ASSERT_TRUE(general) << general.error().display();
    // Text is compared and not Json values, since equal values could still differ in escaping or
    // number format on the wire.
    EXPECT_EQ(json::dump_text(general->body), c.body);
    // The provider may take a short way for some requests: the same call.
    const auto built = provider.build_request(c.model, request);
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(json::dump_text(built->body), c.body);
    EXPECT_EQ(built->url, "http://127.0.0.1:9/v1/responses");
    // The headers are compared with those of the general path, so a shortcut in the provider
    // cannot leave one out unnoticed.
    EXPECT_EQ(built->headers, general->headers);
  }
}

}  // namespace
}  // namespace corvane::providers
