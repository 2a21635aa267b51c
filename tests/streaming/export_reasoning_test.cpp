/*
 * Checks how retained reasoning blocks are exported, first from a plain key list and block map,
 * then from a state's own snapshot. The members that steer merging, index and replace, are left
 * out of the result, and an Anthropic block loses its payload too. Both paths are expected to
 * follow the same rules.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/stream_reasoning.hpp"

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

json block(const char* wire) {
  return {{"kind", "encrypted"},
          {"data", "enc"},
          {"index", 0},
          {"replace", true},
          {"payload", {{"type", "reasoning"}}},
          {"origin", {{"provider", "p"}, {"model", "m"}, {"wire", wire}, {"received_at", "2025-01-01T00:00:00Z"}}}};
}

TEST(ExportRetainedReasoning, FollowsTheKeyList) {
  const json blocks{{"a", {{"text", "A"}}}, {"b", {{"text", "B"}}}};
  // Four keys give three blocks: the unknown one is skipped, and b, listed twice, is exported
  // twice.
  const std::vector<std::string> keys = {"b", "missing", "a", "b"};
  const auto out = export_retained_reasoning(keys, blocks);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["text"], "B");
  EXPECT_EQ(out[1]["text"], "A");
  EXPECT_EQ(out[2]["text"], "B");
  EXPECT_TRUE(export_retained_reasoning(keys, json::array()).empty()) << "a map that is no object holds nothing";
}

TEST(ExportRetainedReasoning, DropsMergeMembersAndAnthropicPayload) {
  // The payload is dropped by the wire named inside an origin object. In odd_origin the origin is
  // a bare text, so its payload stays even though the text is the same wire name.
  const json blocks{{"anthropic", block("anthropic-messages")}, {"openai", block("openai-responses")},
                    {"text", "stored text"}, {"odd_origin", {{"origin", "anthropic-messages"}, {"payload", 1}}}};
  const std::vector<std::string> keys = {"anthropic", "openai", "text", "odd_origin"};
  const auto out = export_retained_reasoning(keys, blocks);
  ASSERT_EQ(out.size(), 4u);

  json anthropic = block("anthropic-messages");
  anthropic.erase("index");
  anthropic.erase("replace");
  anthropic.erase("payload");
  EXPECT_EQ(out[0], anthropic);

  json openai = block("openai-responses");
  openai.erase("index");
  openai.erase("replace");
  EXPECT_EQ(out[1], openai);

  EXPECT_EQ(out[2], "stored text");
  EXPECT_EQ(out[3], blocks["odd_origin"]);
  EXPECT_EQ(blocks["anthropic"], block("anthropic-messages")) << "the accumulator is not changed";
}

TEST(ExportRetainedReasoning, SnapshotOfAStateExportsTheSameWay) {
  StreamReasoningState state = retained_state_new();
  // item_id is not among the members that export removes, so the snapshot has to keep it.
  json first = block("anthropic-messages");
  first["item_id"] = "rs_1";
  ASSERT_TRUE(state.merge(json{{"reasoning", json::array({first, "plain"})}}));
  const auto out = state.snapshot();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[0].contains("payload"));
  EXPECT_FALSE(out[0].contains("index"));
  EXPECT_FALSE(out[0].contains("replace"));
  EXPECT_EQ(out[0]["item_id"], "rs_1");
  EXPECT_EQ(out[1], "plain");
}

}  // namespace
}  // namespace corvane::streaming
