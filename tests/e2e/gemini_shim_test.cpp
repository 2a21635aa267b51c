// Structured output and forced answer tools through the built binary in front of a mock Gemini generateContent
// upstream: what the upstream body carries, and the answer the Chat Completions client gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::http_json_answer;
using Json = nlohmann::json;

// The replies in these tests are built around this one required integer: {"a":1} satisfies the
// schema, while {"a":"one"} parses as JSON but breaks it. The tests compare the upstream's
// `responseSchema` with this whole value, so a change here changes what they demand.
const Json kClientSchema = Json::parse(R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})");

// Wraps `parts` as the content of a single finished candidate. The extra brace level around the
// candidate matters: it makes `candidates` an array holding one object, where one level fewer
// would give a plain object.
std::string gemini_answer(const Json& parts) {
  Json body = {{"candidates", {{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}}}},
               {"usageMetadata", {{"promptTokenCount", 3}, {"candidatesTokenCount", 2}, {"totalTokenCount", 5}}}};
  return http_json_answer(body.dump());
}

// Members of `extra` are set over the base request at the top level, without a deep merge, so an
// `extra` that held "messages" would replace the default question.
Json chat_request(const Json& extra) {
  Json request = {{"model", "gemini/gemini-3.8-flash"}, {"messages", {{{"role", "user"}, {"content", "give a"}}}}};
  for (const auto& [name, value] : extra.items()) request[name] = value;
  return request;
}

// A null `strict` leaves the member out altogether, which is a different case from sending false.
Json schema_format(const Json& strict) {
  Json spec = {{"name", "answer"}, {"schema", kClientSchema}};
  if (!strict.is_null()) spec["strict"] = strict;
  return {{"type", "json_schema"}, {"json_schema", spec}};
}

class GeminiShimBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override { start({"GEMINI_API_KEY=g-test", "CORVANE_GEMINI_BASE_URL=" + upstream_url("/v1beta")}); }

  // The client's answer message, after the upstream answered with `parts`.
  Json answer_for(const Json& request, const Json& parts) {
    // The answer has to be queued before the post, since the post makes the proxy call the
    // upstream. An answer a test scripted earlier is served first, which the repair test relies
    // on.
    script({gemini_answer(parts)});
    const auto reply = post("/v1/chat/completions", request.dump());
    if (!reply) {
      // The function returns a value, so the ASSERT macros, which return nothing, can't be used
      // here. It records a failure and hands back a substitute instead.
      ADD_FAILURE() << "no reply";
      return Json();
    }
    EXPECT_EQ(reply->status, 200) << reply->body;
    // With exceptions off, a body that isn't JSON parses to a discarded value. That value is not
    // an object, so the next line turns it into null rather than calling `value` on it, which
    // would throw.
    const Json answer = Json::parse(reply->body, nullptr, false);
    const Json message = answer.is_object() ? answer.value("/choices/0/message"_json_pointer, Json()) : Json();
    if (!message.is_object()) {
      ADD_FAILURE() << "no answer message: " << reply->body;
      return Json::object();
    }
    return message;
  }
};

// Gemini has no strict flag: the client's schema goes upstream natively whatever `strict` says, and the answer is
// still checked against it.
TEST_F(GeminiShimBinary, TheClientSchemaGoesUpstreamNativelyWhateverStrictSays) {
  struct Case {
    const char* name;
    Json strict;
    Json shim;
  };
  const std::vector<Case> cases = {
      {"strict absent, auto", nullptr, nullptr},
      {"strict true, auto", true, nullptr},
      {"strict absent, native", nullptr, {{"structured_output", "native"}}},
      {"strict false, auto", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json extra = {{"response_format", schema_format(c.strict)}};
    if (!c.shim.is_null()) extra["x-shim"] = c.shim;
    // The cases share one upstream and its request record, so the check is on growth by exactly
    // one. A second request would mean that a valid answer had been sent back for repair.
    const std::size_t before = upstream.requests().size();
    const Json message = answer_for(chat_request(extra), Json::array({{{"text", R"({"a":1})"}}}));
    EXPECT_EQ(message["content"], R"({"a":1})") << message;
    const auto bodies = upstream_bodies();
    ASSERT_EQ(bodies.size(), before + 1);
    const Json& body = bodies.back();
    EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json") << body;
    EXPECT_EQ(body["generationConfig"]["responseSchema"], kClientSchema) << body;
    EXPECT_FALSE(body.contains("systemInstruction")) << body;  // no prompt shim
    EXPECT_FALSE(body.contains("tools")) << body;
  }
}

// Two answers are queued: the first has a string where the schema wants an integer, the second is
// valid. The client must see the second alone, and the upstream must have been asked exactly
// twice, with the schema present again in the repeat request.
TEST_F(GeminiShimBinary, AnAnswerThatBreaksTheSchemaIsRepairedOnce) {
  script({gemini_answer(Json::array({{{"text", R"({"a":"one"})"}}}))});
  const Json message = answer_for(chat_request({{"response_format", schema_format(nullptr)}}),
                                  Json::array({{{"text", R"({"a":1})"}}}));
  EXPECT_EQ(message["content"], R"({"a":1})") << message;
  const auto bodies = upstream_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["generationConfig"]["responseSchema"], kClientSchema) << bodies[1];
}

// The forced answer tools of the shim go upstream as one declaration forced through `toolConfig`, with no
// `parallel_tool_calls` refusal on the way.
TEST_F(GeminiShimBinary, AForcedAnswerToolIsForcedThroughToolConfig) {
  struct Case {
    const char* name;
    Json extra;
    Json call;  // the upstream's functionCall
    Json expected;  // members of the client's message
  };
  Json through_tool = {{"response_format", schema_format(nullptr)}};
  through_tool["x-shim"] = Json::parse(R"({"structured_output":"forced_tool"})");
  // In the reasoning case the tool's `text` argument is itself a JSON document in a string. The
  // client must get the inner `content`, "hello", and not that document. In the other case the
  // arguments object becomes the content as text, {"a":1}.
  const std::vector<Case> cases = {
      {"structured output through a tool", through_tool, Json::parse(R"({"name":"final_output","args":{"a":1}})"),
       Json::parse(R"({"content":"{\"a\":1}"})")},
      {"reasoning capture", Json::parse(R"({"x-shim":{"reasoning_capture":"forced_tool"}})"),
       Json::parse(R"({"name":"think","args":{"text":"{\"content\":\"hello\",\"reasoning\":\"short\",\"tool_calls\":[]}"}})"),
       Json::parse(R"({"content":"hello"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = upstream.requests().size();
    const Json message = answer_for(chat_request(c.extra), Json::array({{{"functionCall", c.call}}}));
    for (const auto& [name, value] : c.expected.items()) EXPECT_EQ(message[name], value) << message;
    const auto bodies = upstream_bodies();
    ASSERT_EQ(bodies.size(), before + 1);
    const Json& body = bodies.back();
    // The allowed name is taken from the scripted call, so the same check covers both tools:
    // `final_output` in one case and `think` in the other.
    const Json forced = {{"functionCallingConfig", {{"mode", "ANY"}, {"allowedFunctionNames", Json::array({c.call["name"]})}}}};
    EXPECT_EQ(body["toolConfig"], forced) << body;
    ASSERT_EQ(body["tools"][0]["functionDeclarations"].size(), 1u) << body;
    EXPECT_EQ(body["tools"][0]["functionDeclarations"][0]["name"], c.call["name"]) << body;
    EXPECT_FALSE(body.contains("parallel_tool_calls")) << body;
  }
}

TEST_F(GeminiShimBinary, AClientsNamedToolChoiceForcesThatFunction) {
  // Two tools are offered so that the choice has something to exclude. The mixed case of `Look_Up`
  // must survive in both directions, in the upstream's allowed names and in the call the client
  // receives.
  const Json tools = Json::parse(R"([{"type":"function","function":{"name":"Look_Up","parameters":{"type":"object"}}},
                                      {"type":"function","function":{"name":"other"}}])");
  const Json message = answer_for(
      chat_request({{"tools", tools}, {"tool_choice", {{"type", "function"}, {"function", {{"name", "Look_Up"}}}}}}),
      Json::array({{{"functionCall", {{"name", "Look_Up"}, {"args", Json::object()}}}}}));
  EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "Look_Up") << message;
  const Json body = upstream_bodies().back();
  EXPECT_EQ(body["toolConfig"],
            Json::parse(R"({"functionCallingConfig":{"allowedFunctionNames":["Look_Up"],"mode":"ANY"}})"))
      << body;
}

TEST_F(GeminiShimBinary, AClientsOwnParallelToolCallsIsStillRefused) {
  const auto reply = post("/v1/chat/completions", chat_request({{"parallel_tool_calls", false}}).dump());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400) << reply->body;
  EXPECT_EQ(Json::parse(reply->body)["error"]["message"],
            "invalid tool history: parallel_tool_calls is unsupported by this provider")
      << reply->body;
  // The refusal has to come before any upstream call, so nothing is scripted for this request and
  // the record must stay empty.
  EXPECT_TRUE(upstream.requests().empty());
}

}  // namespace CORVANE_UNITY_ID
