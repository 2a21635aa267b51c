// Upstream answers at their edges, through the built binary in front of one mock on 127.0.0.1 that plays every
// provider wire: a Responses stream cut short ("response.incomplete"), usage without a total, and Gemini function
// declarations without a description.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::event_data_of;
using corvane::test_support::http_event_stream;
using corvane::test_support::http_json_answer;
using Json = nlohmann::json;

const Json kCutUsage = {{"input_tokens", 1000}, {"output_tokens", 200}, {"total_tokens", 1200}};

std::string event(const std::string& type, Json data) {
  data["type"] = type;
  return type + "\n" + data.dump();
}

Json responses_answer(const std::string& status, const Json& output, const Json& usage) {
  Json answer = {{"id", "resp_up"}, {"object", "response"}, {"created_at", 1}, {"model", "m"}, {"status", status},
                 {"output", output}, {"usage", usage}};
  if (status == "incomplete") answer["incomplete_details"] = {{"reason", "max_output_tokens"}};
  return answer;
}

Json message_item(const std::string& status, const Json& content) {
  return {{"id", "msg_up"}, {"type", "message"}, {"role", "assistant"}, {"status", status}, {"content", content}};
}

Json text_part(const std::string& text) { return {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}; }

// One request in a client format, streamed.
struct ClientFormat {
  std::string name;
  std::string path;
  std::string body;
};

class UpstreamEdgesBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    start({"OPENAI_API_KEY=sk-test", "CORVANE_OPENAI_BASE_URL=" + upstream_url("/v1"), "XAI_API_KEY=x-test",
           "CORVANE_XAI_BASE_URL=" + upstream_url("/xai"), "VLLM_BASE_URL=" + upstream_url("/vllm"),
           "VLLM_WIRE=responses", "SGLANG_BASE_URL=" + upstream_url("/sglang"), "ANTHROPIC_API_KEY=a-test",
           "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic"), "GEMINI_API_KEY=g-test",
           "CORVANE_GEMINI_BASE_URL=" + upstream_url("/v1beta")});
  }

  // The events a client is sent for `format` after the upstream answered with `answer`.
  std::vector<Json> streamed(const ClientFormat& format, const std::string& answer) {
    script({answer});
    const auto reply = post(format.path, format.body);
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    EXPECT_EQ(reply->status, 200) << reply->body;
    return event_data_of(reply->body);
  }

  Json whole(const std::string& path, const Json& request, const std::string& answer) {
    script({answer});
    const auto reply = post(path, request.dump());
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return Json();
    }
    EXPECT_EQ(reply->status, 200) << reply->body;
    return Json::parse(reply->body, nullptr, false);
  }
};

// A Gemini client's declarations, one without a description and one with.
const Json kDeclarations = Json::parse(R"([{"functionDeclarations":[
    {"name":"lookup","parameters":{"type":"OBJECT","properties":{"q":{"type":"STRING"}}}},
    {"name":"described","description":"Finds things","parameters":{"type":"OBJECT","properties":{}}}]}])");

TEST_F(UpstreamEdgesBinary, AGeminiDeclarationWithoutDescriptionFollowsEachUpstreamsOwnRule) {
  struct Case {
    std::string model;
    std::string answer;
    Json::json_pointer tools;  // where the upstream body lists the functions
    std::string function;      // the member of a listed tool holding its name and description ("" for the tool)
    Json missing;              // what the first tool's description is upstream; null: no member
  };
  const std::string chat_answer =
      http_json_answer(R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                       R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
                       R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
  const std::string anthropic_answer = http_json_answer(
      R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"ok"}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})");
  const std::string responses_whole = http_json_answer(
      responses_answer("completed", Json::array({message_item("completed", Json::array({text_part("ok")}))}), kCutUsage).dump());
  const std::string gemini_answer = http_json_answer(
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ok"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":1,"totalTokenCount":2}})");
  const std::vector<Case> cases = {
      {"sglang/m", chat_answer, "/tools"_json_pointer, "function", nullptr},
      {"anthropic/claude-sonnet-5-5", anthropic_answer, "/tools"_json_pointer, "", ""},
      {"openai/gpt-6-sol", responses_whole, "/tools"_json_pointer, "", nullptr},
      {"gemini/gemini-3.8-flash", gemini_answer, "/tools/0/functionDeclarations"_json_pointer, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const Json request = {{"contents", {{{"role", "user"}, {"parts", {{{"text", "find"}}}}}}}, {"tools", kDeclarations}};
    const Json answer = whole("/v1beta/models/" + c.model + ":generateContent", request, c.answer);
    EXPECT_TRUE(answer.contains("candidates")) << answer;
    const Json sent = upstream_bodies().back();
    const Json tools = sent.value(c.tools, Json());
    ASSERT_TRUE(tools.is_array() && tools.size() == 2) << sent;
    const Json first = c.function.empty() ? tools[0] : tools[0][c.function];
    const Json second = c.function.empty() ? tools[1] : tools[1][c.function];
    EXPECT_EQ(first["name"], "lookup") << sent;
    if (c.missing.is_null()) {
      EXPECT_FALSE(first.contains("description")) << sent;
    } else {
      EXPECT_EQ(first["description"], c.missing) << sent;
    }
    EXPECT_EQ(second["description"], "Finds things") << sent;
  }
}

}  // namespace CORVANE_UNITY_ID
