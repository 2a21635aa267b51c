// Common request controls through the built binary in front of mock upstreams: a system prompt of text parts reaches
// the Gemini instruction whole, a Chat `stop` text goes as a list of one, `parallel_tool_calls: true` is served
// on the Gemini wire while `false` stays refused, a Chat `allowed_tools` choice is mapped where the wire can say it
// and refused where it cannot (and refused at once when half-formed), and a Gemini client's JSON schema may write
// its types in Gemini's upper case wherever it holds a schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::http_json_answer;
using Json = nlohmann::json;

// The part before the slash chooses the provider, and so the shape of the mock answer a test
// scripts with it. kEngine appears only where the request is refused, so it needs no answer.
constexpr const char* kGemini = "gemini/gemini-2.5-flash";
constexpr const char* kAnthropic = "anthropic/claude-sonnet-5-5";
constexpr const char* kOpenAi = "openai/gpt-6-sol";
constexpr const char* kEngine = "vllm/m";

// The callers look at the request the mock received and never at this reply, so it only has to be
// a finished turn: one text part, a STOP, and token counts that add up (1 + 1 = 2).
std::string gemini_answer() {
  return http_json_answer(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ok"}]},"finishReason":"STOP"}],)"
                          R"("usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":1,"totalTokenCount":2}})");
}

std::string anthropic_answer() {
  return http_json_answer(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                          R"("content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn",)"
                          R"("usage":{"input_tokens":1,"output_tokens":1}})");
}

// The output text is itself a JSON object, {"a":"ok"}, because the schema test uses this answer
// too and its first schema requires a string `a`.
std::string openai_answer() {
  return http_json_answer(R"({"id":"resp_1","object":"response","created_at":1,"model":"m","status":"completed",)"
                          R"("output":[{"id":"msg_1","type":"message","role":"assistant","status":"completed",)"
                          R"("content":[{"type":"output_text","text":"{\"a\":\"ok\"}","annotations":[]}]}],)"
                          R"("usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})");
}

// Google Test builds a new fixture for each test, so every test starts its own proxy and mock and
// no recorded request carries over from one test to another.
class RequestControlsBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    // All four base URLs lead to the same mock under different path prefixes, so one request count
    // covers whichever provider a model name selects.
    start({"ANTHROPIC_API_KEY=a-test", "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic"),
           "GEMINI_API_KEY=g-test", "CORVANE_GEMINI_BASE_URL=" + upstream_url("/v1beta"),
           "OPENAI_API_KEY=o-test", "CORVANE_OPENAI_BASE_URL=" + upstream_url("/v1"),
           "VLLM_BASE_URL=" + upstream_url("/vllm/v1"), "CORVANE_MAX_RETRIES=0"});
  }

  // `request` is refused with a 400 saying `message`, and nothing reaches the upstream.
  void expect_refused_unsent(const std::string& path, const Json& request, const std::string& message) {
    // The count is taken here rather than expected to be zero, since the same test may already
    // have sent requests that were served, as the parallel_tool_calls test does.
    const std::size_t before = upstream.requests().size();
    const auto reply = post(path, request.dump());
    // A failed ASSERT leaves only this helper, not the test that called it; the caller goes on
    // with its next step.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;
    // When the error has no message, the whole body takes its place in the comparison, so the
    // failure shows what was really answered.
    EXPECT_EQ(Json::parse(reply->body, nullptr, false).value("/error/message"_json_pointer, reply->body), message);
    EXPECT_EQ(upstream.requests().size(), before);
  }

};

// `messages` must already be an array. A brace list holding one message object becomes a
// one-element array, whereas a list made up only of [string, value] pairs would become an object.
Json chat_request(const std::string& model, const Json& messages) {
  return {{"model", model}, {"messages", messages}};
}

// Three spellings of the same system prompt must give one identical Gemini instruction; the loop
// sends each and compares the recorded upstream body.
TEST_F(RequestControlsBinary, ASystemPromptOfTextPartsReachesTheGeminiInstruction) {
  const Json user = {{"role", "user"}, {"content", "hi"}};
  const Json parts = Json::parse(R"([{"type":"text","text":"Answer only in French."},{"type":"text","text":"Be brief."}])");
  struct Case {
    const char* label;
    std::string path;
    Json request;
  };
  // The second block also carries a cache_control member. The instruction is compared as a whole
  // below, so that member must not travel to Gemini. The object is not const because its `system`
  // is replaced by a plain string after the loop.
  Json messages_client = {{"model", kGemini}, {"max_tokens", 50}, {"messages", Json::array({user})},
                          {"system", Json::parse(R"([{"type":"text","text":"Answer only in French."},
                              {"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}])")}};
  // The Chat cases differ only in the role, so `system` and `developer` messages are held to the
  // same result.
  const std::vector<Case> cases = {
      {"Messages system blocks", "/v1/messages", messages_client},
      {"Chat system parts", "/v1/chat/completions", chat_request(kGemini, {{{"role", "system"}, {"content", parts}}, user})},
      {"Chat developer parts", "/v1/chat/completions",
       chat_request(kGemini, {{{"role", "developer"}, {"content", parts}}, user})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Json body = upstream_body_for(c.path, c.request, gemini_answer());
    // The two texts become a single part joined by a blank line: "Answer only in French." and "Be
    // brief." give "Answer only in French.\n\nBe brief.".
    EXPECT_EQ(body.value("systemInstruction", Json()),
              Json::parse(R"({"parts":[{"text":"Answer only in French.\n\nBe brief."}]})"))
        << body;
    // The first content must be the user's turn. A system message left among the contents as well
    // would stand here instead.
    EXPECT_EQ(body.value("/contents/0/parts"_json_pointer, Json()), Json::parse(R"([{"text":"hi"}])")) << body;
  }
  // A string system prompt goes as before.
  messages_client["system"] = "Answer only in French.";
  const Json body = upstream_body_for("/v1/messages", messages_client, gemini_answer());
  EXPECT_EQ(body.value("systemInstruction", Json()), Json::parse(R"({"parts":[{"text":"Answer only in French."}]})"))
      << body;
}

// Both forms of `stop` are sent to two wires, which keep the list in different places:
// `stop_sequences` at the top level for Anthropic, `stopSequences` inside `generationConfig` for
// Gemini.
TEST_F(RequestControlsBinary, AChatStopTextGoesAsAListOfOne) {
  const Json user = {{"role", "user"}, {"content", "count"}};
  for (const Json& stop : {Json("END"), Json::array({"END", "STOP"})}) {
    SCOPED_TRACE(stop.dump());
    // The expected list: "END" becomes ["END"], while ["END","STOP"] stays as it is.
    const Json list = stop.is_string() ? Json::array({stop}) : stop;
    // Json::array is spelled out because braces around a single Json value may copy it instead of
    // wrapping it, depending on the compiler.
    Json request = chat_request(kAnthropic, Json::array({user}));
    request["stop"] = stop;
    const Json to_anthropic = upstream_body_for("/v1/chat/completions", request, anthropic_answer());
    EXPECT_EQ(to_anthropic.value("stop_sequences", Json()), list) << to_anthropic;
    // Only the model changes, so a difference between the two upstream bodies comes from the wire
    // and not from the client's request.
    request["model"] = kGemini;
    const Json to_gemini = upstream_body_for("/v1/chat/completions", request, gemini_answer());
    EXPECT_EQ(to_gemini.value("/generationConfig/stopSequences"_json_pointer, Json()), list) << to_gemini;
  }
}

// The same tool is offered through Chat, which nests it under `function`, and through Responses,
// which writes it flat; the setting must behave alike on both paths.
TEST_F(RequestControlsBinary, ParallelToolCallsTrueIsServedOnGeminiAndFalseStaysRefused) {
  const Json tool_schema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})");
  Json chat = chat_request(kGemini, {{{"role", "user"}, {"content", "weather?"}}});
  chat["tools"] = {{{"type", "function"}, {"function", {{"name", "get_weather"}, {"parameters", tool_schema}}}}};
  Json responses = {{"model", kGemini}, {"input", "weather?"},
                    {"tools", {{{"type", "function"}, {"name", "get_weather"}, {"parameters", tool_schema}}}}};
  struct Case {
    const char* label;
    std::string path;
    Json request;
  };
  const std::vector<Case> cases = {{"chat", "/v1/chat/completions", chat}, {"responses", "/v1/responses", responses}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json request = c.request;
    request["parallel_tool_calls"] = true;
    const Json body = upstream_body_for(c.path, request, gemini_answer());
    // The whole body is searched rather than one key, so the setting cannot pass through nested
    // somewhere or under a longer name that contains `parallel`.
    EXPECT_EQ(body.dump().find("parallel"), std::string::npos) << body;
    // Without this the search above would also succeed on a body that had lost its tools.
    EXPECT_TRUE(body.contains("tools")) << body;

    // The same request with only the flag turned, so the refusal can come from nothing else. Both
    // paths give the same message.
    request["parallel_tool_calls"] = false;
    expect_refused_unsent(c.path, request, "invalid tool history: parallel_tool_calls is unsupported by this provider");
  }
}

// One request object is carried through the whole test and changed step by step, so the order
// matters: each step starts from the mode and model the one before left behind.
TEST_F(RequestControlsBinary, AChatAllowedToolsChoiceIsMappedWhereTheWireCanSayItAndRefusedWhereItCannot) {
  const Json tool_schema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})");
  Json request = chat_request(kGemini, {{{"role", "user"}, {"content", "weather?"}}});
  request["tools"] = {{{"type", "function"}, {"function", {{"name", "get_weather"}, {"parameters", tool_schema}}}},
                      {{"type", "function"}, {"function", {{"name", "get_time"}, {"parameters", tool_schema}}}}};
  // Two tools are declared and only one is allowed, so the narrowing shows: `get_time` must be
  // missing from the allowed names.
  request["tool_choice"] = Json::parse(R"({"type":"allowed_tools","allowed_tools":{"mode":"required",)"
                                       R"("tools":[{"type":"function","function":{"name":"get_weather"}}]}})");

  const Json to_gemini = upstream_body_for("/v1/chat/completions", request, gemini_answer());
  // `required` turns into mode ANY together with the name list. The comparison takes in the whole
  // toolConfig, so an extra member would fail it too.
  EXPECT_EQ(to_gemini.value("toolConfig", Json()),
            Json::parse(R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["get_weather"]}})"))
      << to_gemini;
  // "Text or one of these" is the mode the service takes the names with.
  request["tool_choice"]["allowed_tools"]["mode"] = "auto";
  const Json auto_gemini = upstream_body_for("/v1/chat/completions", request, gemini_answer());
  EXPECT_EQ(auto_gemini.value("toolConfig", Json()),
            Json::parse(R"({"functionCallingConfig":{"mode":"VALIDATED","allowedFunctionNames":["get_weather"]}})"))
      << auto_gemini;
  // The flat entry names its function as the nested one does.
  for (const char* mode : {"auto", "required"}) {
    SCOPED_TRACE(mode);
    Json flat = request;
    // Here the name stands beside `type` instead of inside a `function` object. The whole
    // allowed_tools value is replaced, in a copy, so `request` keeps its nested form for the steps
    // below.
    flat["tool_choice"]["allowed_tools"] = {
        {"mode", mode}, {"tools", Json::array({{{"type", "function"}, {"name", "get_weather"}}})}};
    Json nested = request;
    nested["tool_choice"]["allowed_tools"]["mode"] = mode;
    // Comparing the two forms is enough, because the nested one has been checked against literal
    // values for both modes above.
    EXPECT_EQ(upstream_body_for("/v1/chat/completions", flat, gemini_answer()).value("toolConfig", Json()),
              upstream_body_for("/v1/chat/completions", nested, gemini_answer()).value("toolConfig", Json()));
  }

  request["model"] = kOpenAi;
  // The Gemini steps left the mode at `auto`, so it is set back before the next wire is checked.
  request["tool_choice"]["allowed_tools"]["mode"] = "required";
  const Json to_openai = upstream_body_for("/v1/chat/completions", request, openai_answer());
  // In the Responses form the inner object is dissolved: `mode` and `tools` stand beside `type`,
  // and each entry has its name directly, without the `function` wrapper.
  EXPECT_EQ(to_openai.value("tool_choice", Json()),
            Json::parse(R"({"type":"allowed_tools","mode":"required","tools":[{"type":"function","name":"get_weather"}]})"))
      << to_openai;

  // The choice is still well formed, so this refusal depends on the model, unlike those in the
  // next test.
  request["model"] = kAnthropic;
  expect_refused_unsent("/v1/chat/completions", request, "unsupported tool_choice");
}

// Each of nine malformed choices is tried with each of four models, 36 combinations, and all must
// be refused before anything goes upstream.
TEST_F(RequestControlsBinary, AHalfFormedAllowedToolsChoiceIsRefusedNamingToolChoiceWhateverTheModel) {
  const Json tool_schema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})");
  // A complete entry, so that the cases about the mode fail on the mode alone. One case passes it
  // bare, without a list around it.
  const Json weather = Json::parse(R"({"type":"function","function":{"name":"get_weather"}})");
  // Shared by three cases: `tools` missing, empty, and not an array.
  const std::string list = R"(tool_choice.allowed_tools.tools must be a non-empty array)";
  const std::string mode = R"(tool_choice.allowed_tools.mode must be "auto" or "required")";
  // Each case breaks one thing. Entry indexes in the messages count from zero: the nameless
  // function comes second, after a good one, and is reported as tools[1]. An empty name counts as
  // no name.
  const struct Case {
    const char* label;
    Json choice;
    std::string message;
  } cases[] = {
      {"another mode", {{"type", "allowed_tools"}, {"allowed_tools", {{"mode", "none"}, {"tools", Json::array({weather})}}}}, mode},
      {"no mode", {{"type", "allowed_tools"}, {"allowed_tools", {{"tools", Json::array({weather})}}}}, mode},
      {"no allowed_tools", {{"type", "allowed_tools"}}, "tool_choice.allowed_tools must be an object"},
      {"allowed_tools no object", {{"type", "allowed_tools"}, {"allowed_tools", "auto"}},
       "tool_choice.allowed_tools must be an object"},
      {"no tools", {{"type", "allowed_tools"}, {"allowed_tools", {{"mode", "auto"}}}}, list},
      {"no tool", {{"type", "allowed_tools"}, {"allowed_tools", {{"mode", "required"}, {"tools", Json::array()}}}},
       list},
      {"tools no list", {{"type", "allowed_tools"}, {"allowed_tools", {{"mode", "auto"}, {"tools", weather}}}}, list},
      {"an entry naming no function",
       {{"type", "allowed_tools"},
        {"allowed_tools", {{"mode", "required"}, {"tools", Json::array({weather, {{"type", "function"}, {"function", {{"name", ""}}}}})}}}},
       "tool_choice.allowed_tools.tools[1] must name a function"},
      {"an entry that is no object", {{"type", "allowed_tools"}, {"allowed_tools", {{"mode", "auto"}, {"tools", Json::array({"get_weather"})}}}},
       "tool_choice.allowed_tools.tools[0] must name a function"},
  };
  // Anthropic is the telling model here: it answers a well-formed choice with "unsupported
  // tool_choice", so getting the shape message instead shows that the shape is judged first.
  for (const char* model : {kGemini, kOpenAi, kAnthropic, kEngine}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(model) + ": " + c.label);
      Json request = chat_request(model, {{{"role", "user"}, {"content", "weather?"}}});
      request["tools"] = {{{"type", "function"}, {"function", {{"name", "get_weather"}, {"parameters", tool_schema}}}}};
      request["tool_choice"] = c.choice;
      expect_refused_unsent("/v1/chat/completions", request, c.message);
      // Posted a second time because the helper keeps its reply to itself, and the error's `param`
      // and `type` are still to be checked.
      const auto reply = post("/v1/chat/completions", request.dump());
      ASSERT_TRUE(reply);
      const Json error = Json::parse(reply->body, nullptr, false).value("error", Json());
      EXPECT_EQ(error.value("param", Json()), "tool_choice") << reply->body;
      EXPECT_EQ(error.value("type", Json()), "invalid_request_error") << reply->body;
    }
  }
}

TEST_F(RequestControlsBinary, AGeminiClientsJsonSchemaMayWriteItsTypesInGeminisUpperCase) {
  const Json schema = Json::parse(R"({"type":"OBJECT","properties":{"a":{"type":"STRING"},)"
                                  R"("b":{"type":"ARRAY","items":{"type":"INTEGER"}}},"required":["a"]})");
  const Json request = {{"contents", {{{"role", "user"}, {"parts", {{{"text", "json please"}}}}}}},
                        {"generationConfig", {{"responseMimeType", "application/json"}, {"responseJsonSchema", schema}}}};
  // The answer text, {"a":"ok","b":[1]}, fits the schema above: a string `a` and a list of
  // integers `b`.
  const std::string json_answer = http_json_answer(
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"{\"a\":\"ok\",\"b\":[1]}"}]},)"
      R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":1,"totalTokenCount":2}})");
  // The provider prefix stays in the path, so the model segment itself holds a slash:
  // /v1beta/models/gemini/gemini-2.5-flash:generateContent.
  const Json to_gemini =
      upstream_body_for(std::string("/v1beta/models/") + kGemini + ":generateContent", request, json_answer);
  // The schema reaches the model (natively or in its instruction) with the JSON Schema type names.
  const std::string gemini_text = to_gemini.dump();
  EXPECT_EQ(gemini_text.find("STRING"), std::string::npos) << gemini_text;
  // The backslashes are part of the text searched for. dump() escapes quotes only inside a string,
  // so this matches a schema written out as text, as in an instruction; one sent as a JSON object
  // would read "type":"integer" and not match.
  EXPECT_NE(gemini_text.find(R"(\"type\":\"integer\")"), std::string::npos) << gemini_text;

  const Json to_openai =
      upstream_body_for(std::string("/v1beta/models/") + kOpenAi + ":generateContent", request, openai_answer());
  // On this wire the schema travels as an object, so the type can be read by its path.
  EXPECT_EQ(to_openai.value("/text/format/schema/properties/a/type"_json_pointer, Json()), "string") << to_openai;

  // Wherever a schema holds a schema, `dependencies` included.
  const Json held = Json::parse(R"({"type":"OBJECT","properties":{"d":{"type":"OBJECT",)"
                                R"("dependencies":{"x":{"type":"ARRAY"},"y":["x"]},"contentSchema":{"type":"STRING"}}}})");
  // In `held`, `dependencies` mixes two kinds of value: `x` maps to a schema, whose type needs
  // converting, and `y` to a plain list of property names. ARRAY occurs only under `x`, so the
  // search for it below turns on that one place.
  Json deeper = request;
  deeper["generationConfig"]["responseJsonSchema"] = held;
  for (const auto& [model, answer] : {std::pair{kGemini, json_answer}, std::pair{kOpenAi, openai_answer()}}) {
    SCOPED_TRACE(model);
    const std::string path = std::string("/v1beta/models/") + model + ":generateContent";
    const Json body = upstream_body_for(path, deeper, answer);
    // A null body would dump as "null" and pass both searches that follow, so a failed exchange
    // has to be caught here.
    EXPECT_FALSE(body.is_null());
    const std::string text = body.dump();
    EXPECT_EQ(text.find("ARRAY"), std::string::npos) << text;
    EXPECT_EQ(text.find("OBJECT"), std::string::npos) << text;
  }
}

}  // namespace CORVANE_UNITY_ID
