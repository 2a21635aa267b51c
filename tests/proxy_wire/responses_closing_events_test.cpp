#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "proxy/wire/responses/events.hpp"

namespace corvane::proxy::wire::responses {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// The closing events write items and the response straight from the typed values: byte for byte what the JSON
// forms give, members that clash with the declared ones included.
TEST(ResponsesClosingEvents, ItemsAndResponseAreWrittenAsTheirJsonForms) {
  const Json response_json = Json::parse(R"({
    "id": "resp_z", "status": "incomplete", "zeta": 1, "Upper": true, "\u00e9": "x",
    "output": [
      {"id": "msg_z_0", "type": "message", "role": "assistant", "status": "completed",
       "content": [{"type": "output_text", "text": "Hé \"q\"", "annotations": []}, {"type": "refusal", "refusal": "no"}]},
      {"id": "fc_z_1", "type": "function_call", "call_id": "c1", "name": "f", "arguments": "{}", "a": null},
      {"id": "ct_z_2", "type": "custom_tool_call", "input": "raw", "call_id": "c2"},
      {"id": "rs_z_3", "type": "reasoning", "summary": [], "encrypted_content": "e"}
    ]})");
  model::Response response = model::response_from_json(response_json).value();
  // Kept members under declared names: the declared member wins, except an absent content.
  response.output[3].extra["content"] = Json::array({1});
  response.output[3].extra["id"] = "shadow";
  response.output[3].extra["type"] = "shadow";
  response.extra["output"] = "shadow";

  ResponsesEventState state;
  const std::vector<server::SseEvent> events = responses_stream_events(state, response);
  std::vector<std::string> done_items;
  for (const auto& event : events) {
    if (event.name == "response.output_item.done") done_items.push_back(event.data);
  }
  ASSERT_EQ(done_items.size(), response.output.size());
  for (std::size_t i = 0; i < done_items.size(); ++i) {
    const std::string item = corvane::json::to_json_string(model::output_item_to_json(response.output[i]));
    EXPECT_NE(done_items[i].find(R"({"item":)" + item + R"(,"output_index":)"), std::string::npos) << i;
  }
  EXPECT_EQ(events.back().name, "response.incomplete");
  EXPECT_EQ(events.back().data, R"({"response":)" + corvane::json::to_json_string(model::response_to_json(response)) +
                                    R"(,"sequence_number":)" + std::to_string(events.size() - 1) +
                                    R"(,"type":"response.incomplete"})");

  // One at a time, the same events.
  ResponsesEventState stepping;
  ResponsesClosingEvents closing(response);
  std::vector<server::SseEvent> stepped;
  while (auto event = closing.next(stepping)) stepped.push_back(std::move(*event));
  EXPECT_EQ(stepped, events);
  EXPECT_FALSE(closing.next(stepping));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire::responses
