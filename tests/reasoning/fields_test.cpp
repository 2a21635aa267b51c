/*
 * Exercises three helpers for the reasoning members of a chat message: one erases them in place,
 * one tells beforehand whether any may be there, and one turns a JSON block into a typed one
 * unless it has nothing worth keeping. The first two are bound together: the advance check may say
 * yes too often, but it must not say no to a name that stripping would erase.
 */
#include "reasoning/fields.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

json responses_origin() {
  return {{"provider", "openai"}, {"model", "o3"}, {"family", nullptr}, {"wire", "openai-responses"},
          {"received_at", "2025-01-01T00:00:00Z"}};
}

TEST(ReasoningFields, StripRemovesOnlyReasoningMembers) {
  // Stripping goes by member name alone, so values of an unexpected shape, here the number 1 and
  // null, are erased as well.
  json message{{"role", "assistant"},          {"content", "hi"},          {"reasoning", json::array()},
               {"reasoning_content", "r"},     {"reasoning_signature", "s"}, {"redacted_reasoning_content", "x"},
               {"reasoning_origin", responses_origin()}, {"reasoning_details", 1},   {"thinking_blocks", nullptr},
               {"tool_calls", json::array()}};
  strip_reasoning_fields(message);
  EXPECT_EQ(message, (json{{"role", "assistant"}, {"content", "hi"}, {"tool_calls", json::array()}}));

  // Anything but an object passes through unchanged. The array shows that stripping does not
  // descend: the object inside it keeps its reasoning member.
  for (json other : {json("text"), json::array({{{"reasoning", 1}}}), json(nullptr)}) {
    const json before = other;
    strip_reasoning_fields(other);
    EXPECT_EQ(other, before);
  }
}

TEST(ReasoningFields, MayHoldReasoningFieldsSeesEveryStrippedName) {
  struct Case {
    json value;
    bool may_hold;
  };
  const Case cases[] = {
      {json{{"role", "user"}, {"content", "hi"}}, false},
      {json{{"tool_calls", json::array()}, {"thinking", 1}, {"redacted", 1}}, false},
      {json::object(), false},
      {json("reasoning"), false},
      {json::array({{{"reasoning", 1}}}), false},
      {json(nullptr), false},
      {json{{"reasoning_extra", 1}}, true},  // not stripped, but a superset is enough
  };
  for (const Case& c : cases) EXPECT_EQ(may_hold_reasoning_fields(c.value), c.may_hold) << c.value.dump();
  for (const char* name : {"reasoning", "reasoning_content", "reasoning_signature", "redacted_reasoning_content",
                           "reasoning_origin", "reasoning_details", "thinking_blocks"}) {
    // Each message holds just one of the names, with a null value, so a name missing from either
    // helper fails by itself instead of being masked by another.
    json message{{"role", "assistant"}, {"content", "hi"}, {name, nullptr}};
    EXPECT_TRUE(may_hold_reasoning_fields(message)) << name;
    strip_reasoning_fields(message);
    EXPECT_FALSE(may_hold_reasoning_fields(message)) << name;
  }
  // Many members: the answer does not depend on where in the order the name sorts.
  json wide = json::object();
  for (int i = 0; i < 20; ++i) wide["m" + std::to_string(i)] = i;
  EXPECT_FALSE(may_hold_reasoning_fields(wide));
  wide["thinking_blocks"] = json::array();
  EXPECT_TRUE(may_hold_reasoning_fields(wide));
}

TEST(ReasoningFields, NonemptyBlockNeedsPayloadItemIdOrData) {
  // Adds a valid kind and origin to the given members, so that the outcome depends on those
  // members alone.
  const auto block = [](json members) {
    members["kind"] = "encrypted";
    members["origin"] = responses_origin();
    return members;
  };
  // Text and signature do not count as content here; an item id, data or a payload does.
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
