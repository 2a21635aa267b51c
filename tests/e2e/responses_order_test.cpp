// A streamed Responses answer whose upstream output puts other items before the message whose text went out
// live, through the built binary in front of a mock OpenAI Responses upstream: the client's events, one by one,
// and the next turn built from the answer's output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::event_data_of;
using corvane::test_support::http_event_stream;
using corvane::test_support::http_json_answer;
using Json = nlohmann::json;

const Json kSearch = Json::parse(
    R"({"id":"ws_up","type":"web_search_call","status":"completed","action":{"type":"search","query":"q"}})");
const Json kThought = Json::parse(
    R"({"id":"rs_up","type":"reasoning","summary":[{"type":"summary_text","text":"looked it up"}],)"
    R"("encrypted_content":"enc-1"})");
const Json kMessage = Json::parse(
    R"({"id":"msg_up","type":"message","role":"assistant","status":"completed",)"
    R"("content":[{"type":"output_text","text":"Hello","annotations":[]}]})");

std::string event(const std::string& type, Json data) {
  data["type"] = type;
  return type + "\n" + data.dump();
}

Json upstream_response(const std::string& status, const Json& output) {
  return {{"id", "resp_up"}, {"object", "response"}, {"created_at", 1}, {"model", "gpt-6-sol"}, {"status", status},
          {"output", output},
          {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}};
}

// Web search, reasoning, then the message: the text arrives after both items are done.
std::string searched_stream() {
  const Json in_progress = upstream_response("in_progress", Json::array());
  Json open_message = kMessage;
  open_message["content"] = Json::array();
  open_message["status"] = "in_progress";
  return http_event_stream({
      event("response.created", {{"response", in_progress}}),
      event("response.output_item.added", {{"output_index", 0}, {"item", kSearch}}),
      event("response.output_item.done", {{"output_index", 0}, {"item", kSearch}}),
      event("response.output_item.added", {{"output_index", 1}, {"item", kThought}}),
      event("response.output_item.done", {{"output_index", 1}, {"item", kThought}}),
      event("response.output_item.added", {{"output_index", 2}, {"item", open_message}}),
      event("response.output_text.delta",
            {{"output_index", 2}, {"item_id", "msg_up"}, {"content_index", 0}, {"delta", "Hel"}}),
      event("response.output_text.delta",
            {{"output_index", 2}, {"item_id", "msg_up"}, {"content_index", 0}, {"delta", "lo"}}),
      event("response.output_item.done", {{"output_index", 2}, {"item", kMessage}}),
      event("response.completed", {{"response", upstream_response("completed", {kSearch, kThought, kMessage})}}),
  });
}

std::string whole_answer(const std::string& text) {
  Json message = kMessage;
  message["id"] = "msg_up2";
  message["content"][0]["text"] = text;
  return http_json_answer(upstream_response("completed", Json::array({message})).dump());
}

class ResponsesOrderBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override { start({"OPENAI_API_KEY=sk-test", "CORVANE_OPENAI_BASE_URL=" + upstream_url("/v1")}); }
};

// What the client is told of each event, in order: type, output index, and the item type or the text it carries.
std::vector<std::string> outline(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    std::string line = e.value("type", "?");
    if (e.contains("output_index")) line += " @" + e["output_index"].dump();
    if (e.contains("item")) line += " " + e["item"].value("type", "?");
    if (e.contains("delta")) line += " " + e["delta"].dump();
    if (e.contains("text")) line += " " + e["text"].dump();
    out.push_back(line);
  }
  return out;
}

TEST_F(ResponsesOrderBinary, TheLiveMessageKeepsItsIndexAndItsTextIsSentOnce) {
  script({searched_stream()});
  const Json first_input = Json::array({{{"role", "user"}, {"content", "what is new?"}}});
  const Json request = {{"model", "openai/gpt-6-sol"}, {"stream", true}, {"input", first_input},
                        {"include", {"reasoning.encrypted_content"}}};
  const auto reply = post("/v1/responses", request.dump());
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  const std::vector<Json> events = event_data_of(reply->body);

  const std::vector<std::string> expected = {
      "response.created",
      "response.in_progress",
      "response.output_item.added @0 message",
      "response.content_part.added @0",
      R"(response.output_text.delta @0 "Hel")",
      R"(response.output_text.delta @0 "lo")",
      R"(response.output_text.done @0 "Hello")",
      "response.content_part.done @0",
      "response.output_item.done @0 message",
      "response.output_item.added @1 web_search_call",
      "response.output_item.done @1 web_search_call",
      "response.output_item.added @2 reasoning",
      "response.output_item.done @2 reasoning",
      "response.completed",
  };
  EXPECT_EQ(outline(events), expected) << reply->body;
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["sequence_number"], i) << events[i];

  // The same item under each index, from its announcement to the final output.
  ASSERT_EQ(events.size(), expected.size());
  const Json& output = events.back()["response"]["output"];
  ASSERT_EQ(output.size(), 3u) << output;
  EXPECT_EQ(output[0]["id"], events[2]["item"]["id"]);
  EXPECT_EQ(output[0]["content"][0]["text"], "Hello");
  EXPECT_EQ(output[1], kSearch);
  EXPECT_EQ(output[2]["type"], "reasoning");
  EXPECT_EQ(output[2]["encrypted_content"], "enc-1");
  for (std::size_t i : {8u, 10u, 12u}) EXPECT_EQ(events[i]["item"], output[events[i]["output_index"].get<int>()]);

  // The next turn, as the client library builds it: the earlier input, the output as it came, a new question.
  script({whole_answer("Nothing more.")});
  Json next_input = first_input;
  for (const Json& item : output) next_input.push_back(item);
  next_input.push_back({{"role", "user"}, {"content", "and?"}});
  const auto second = post("/v1/responses", Json{{"model", "openai/gpt-6-sol"}, {"input", next_input}}.dump());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200) << second->body;
  const auto bodies = upstream_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json& sent = bodies[1]["input"];
  std::vector<std::string> kinds;
  for (const Json& item : sent) kinds.push_back(item.value("type", "message") + "/" + item.value("role", "-"));
  // The reasoning item stands right before the message it led to, as the upstream gave them.
  const std::vector<std::string> expected_kinds = {"message/user", "web_search_call/-", "reasoning/-",
                                                   "message/assistant", "message/user"};
  EXPECT_EQ(kinds, expected_kinds) << sent;
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    if (sent[i].value("type", "") == "reasoning") {
      EXPECT_EQ(sent[i]["encrypted_content"], "enc-1") << sent;
      EXPECT_EQ(sent[i + 1].value("role", ""), "assistant") << sent;
    }
  }
}

}  // namespace CORVANE_UNITY_ID
