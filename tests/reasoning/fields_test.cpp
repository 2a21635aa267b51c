#include "reasoning/fields.hpp"

#include <gtest/gtest.h>

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

json responses_origin() {
  return {{"provider", "openai"}, {"model", "o3"}, {"family", nullptr}, {"wire", "openai-responses"},
          {"received_at", "2025-01-01T00:00:00Z"}};
}

TEST(ReasoningFields, StripRemovesOnlyReasoningMembers) {
  json message{{"role", "assistant"},          {"content", "hi"},          {"reasoning", json::array()},
               {"reasoning_content", "r"},     {"reasoning_signature", "s"}, {"redacted_reasoning_content", "x"},
               {"reasoning_origin", responses_origin()}, {"reasoning_details", 1},   {"thinking_blocks", nullptr},
               {"tool_calls", json::array()}};
  strip_reasoning_fields(message);
  EXPECT_EQ(message, (json{{"role", "assistant"}, {"content", "hi"}, {"tool_calls", json::array()}}));

  for (json other : {json("text"), json::array({{{"reasoning", 1}}}), json(nullptr)}) {
    const json before = other;
    strip_reasoning_fields(other);
    EXPECT_EQ(other, before);
  }
}

TEST(ReasoningFields, NonemptyBlockNeedsPayloadItemIdOrData) {
  const auto block = [](json members) {
    members["kind"] = "encrypted";
    members["origin"] = responses_origin();
    return members;
  };
  EXPECT_FALSE(reasoning_block_from_json_nonempty(block({{"text", "only text"}, {"signature", "s"}})));
  EXPECT_FALSE(reasoning_block_from_json_nonempty(json{{"item_id", "rs_1"}}));  // no kind or origin
  EXPECT_FALSE(reasoning_block_from_json_nonempty(json("rs_1")));

  const auto with_id = reasoning_block_from_json_nonempty(block({{"item_id", "rs_1"}}));
  ASSERT_TRUE(with_id);
  EXPECT_EQ(with_id->item_id, "rs_1");
  EXPECT_TRUE(reasoning_block_from_json_nonempty(block({{"data", "enc"}})));
  const auto with_payload = reasoning_block_from_json_nonempty(block({{"payload", {{"type", "reasoning"}}}}));
  ASSERT_TRUE(with_payload);
  EXPECT_EQ(with_payload->payload, (json{{"type", "reasoning"}}));
}

}  // namespace
}  // namespace corvane::reasoning
