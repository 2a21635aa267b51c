// A Chat client's history with members only the Chat wire has (`name` on any message, and `parsed: null` on the
// assistant message a client library's streaming helper hands back), through the built binary, whole and streamed:
// an Anthropic upstream gets messages of role and content only, a Responses upstream (OpenAI, xAI) items without
// those members, every text kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::http_event_stream;
using corvane::test_support::http_json_answer;
using corvane::test_support::named_event;
using Json = nlohmann::json;

// Both forms say "Fine." with the same usage, so the test can make the same check on the reply
// whether or not it was streamed.
std::string anthropic_answer(bool streamed) {
  const Json message = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude"},
                        {"content", Json::array({{{"type", "text"}, {"text", "Fine."}}})}, {"stop_reason", "end_turn"},
                        {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}};
  if (!streamed) return http_json_answer(message.dump());
  // A stream opens with the message still empty and unfinished. The copy therefore loses its
  // content and stop reason, which the later events supply: the delta brings the text and
  // message_delta the reason.
  Json start = message;
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  return http_event_stream({
      named_event("message_start", {{"message", start}}),
      named_event("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
      named_event("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Fine."}}}}),
      named_event("content_block_stop", {{"index", 0}}),
      named_event("message_delta", {{"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                    {"usage", {{"output_tokens", 2}}}}),
      named_event("message_stop", Json::object()),
  });
}

// The Responses counterpart of anthropic_answer, with the same text and token counts, where 5 in
// and 2 out make the total of 7.
std::string responses_answer(bool streamed) {
  const Json item = Json::parse(R"({"id":"msg_1","type":"message","role":"assistant","status":"completed",
      "content":[{"type":"output_text","text":"Fine.","annotations":[]}]})");
  const auto response = [](const std::string& status, const Json& output) {
    return Json{{"id", "resp_1"}, {"object", "response"}, {"created_at", 1}, {"model", "m"}, {"status", status},
                {"output", output}, {"usage", {{"input_tokens", 5}, {"output_tokens", 2}, {"total_tokens", 7}}}};
  };
  if (!streamed) return http_json_answer(response("completed", Json::array({item})).dump());
  return corvane::test_support::responses_text_stream("Fine.", {{"input_tokens", 5}, {"output_tokens", 2},
                                                                 {"total_tokens", 7}});
}

class ChatMessageMembersBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  // Three providers share one scripted upstream and differ by path prefix, which lets the test
  // tell from the request line where a request was routed.
  void SetUp() override {
    start({"ANTHROPIC_API_KEY=a-test", "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic/v1"),
           "OPENAI_API_KEY=o-test", "CORVANE_OPENAI_BASE_URL=" + upstream_url("/openai/v1"), "XAI_API_KEY=x-test",
           "CORVANE_XAI_BASE_URL=" + upstream_url("/xai/v1"), "CORVANE_MAX_RETRIES=0"});
  }
};

// Three upstreams, each asked whole and streamed, make six exchanges over one history. Streaming
// changes the answer's form but must not change the messages sent upstream.
TEST_F(ChatMessageMembersBinary, OnlyTheMembersEachWireTakesGoUpstream) {
  // The extra members sit on a user and an assistant message, while the last message has none, so
  // both roles are covered next to an untouched case.
  const Json history = Json::parse(R"([{"role":"user","content":"hi","name":"alice"},
      {"role":"assistant","content":"Hello","name":"bot","parsed":null},{"role":"user","content":"How are you?"}])");
  // Every upstream here gets the three texts in the same plain shape.
  const Json expected = Json::parse(R"([{"content":"hi","role":"user"},{"content":"Hello","role":"assistant"},
      {"content":"How are you?","role":"user"}])");
  struct Upstream {
    std::string model;
    std::string path;
    // Picks both the form of the scripted answer and the member that holds the history upstream:
    // `messages` for Anthropic, `input` for the others.
    bool anthropic;
  };
  const std::vector<Upstream> upstreams = {{"anthropic/claude-sonnet-4-6", "/anthropic/v1/messages", true},
                                           {"openai/gpt-6-sol", "/openai/v1/responses", false},
                                           {"xai/grok-4.7", "/xai/v1/responses", false}};
  for (const Upstream& target : upstreams) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(target.model + (streamed ? ", streamed" : ", whole"));
      script({target.anthropic ? anthropic_answer(streamed) : responses_answer(streamed)});
      // Requests pile up across the loop, so each pass counts from here: with 2 recorded before,
      // exactly 3 must be there afterwards. An extra call upstream would fail the check.
      const std::size_t before = upstream.requests().size();
      const Json request = {{"model", target.model}, {"messages", history}, {"stream", streamed}};
      const auto reply = post("/v1/chat/completions", request.dump());
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200) << reply->body;
      // The scripted stream sends the text in a single delta, so a plain search is meant to find
      // it in a streamed body as well as in a whole one.
      EXPECT_NE(reply->body.find("Fine."), std::string::npos) << reply->body;

      const auto requests = upstream.requests();
      // Asserted rather than expected, because back() below needs at least one recorded request.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_NE(requests.back().request_line.find(" " + target.path + " "), std::string::npos)
          << requests.back().request_line;
      const Json body = Json::parse(requests.back().body, nullptr, false);
      // Equality covers the entire list, so a leftover `name` or `parsed`, a lost text or a
      // changed order all fail, while the order of keys inside a message does not matter. A
      // missing list reads as null and fails too.
      EXPECT_EQ(body.value(target.anthropic ? "messages" : "input", Json()), expected) << body;
    }
  }
}

}  // namespace CORVANE_UNITY_ID
