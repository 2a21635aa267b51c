/*
 * Exercises the state that gathers reasoning blocks from streamed deltas and pays for them from a
 * shared budget. merge finds a block by item id, index or position and extends or replaces it,
 * while snapshot copies the blocks out and take also empties the state. Throughout, the amount
 * charged has to equal the totals the state keeps, and a failed merge drops all blocks and gives
 * back their charge. The last tests cover helpers that pick summary, reasoning or refusal text out
 * of single JSON items.
 */
#include "streaming/stream_reasoning.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// nlohmann::json turns a braced list into an object when every element is a pair that starts with
// a string, and into an array otherwise. That is why a single block is written with three opening
// braces: an array holding one object.
json delta(json blocks) { return json{{"content", "x"}, {"reasoning", std::move(blocks)}}; }

json origin(const char* wire) {
  return {{"provider", "p"}, {"model", "m"}, {"wire", wire}, {"received_at", "2025-01-01T00:00:00Z"}, {"family", nullptr}};
}

// What the state must owe its budget: the retained size of every value plus the key overheads, and one item for
// each member added to a block after it was first stored.
RetainedSize expected_totals(const std::vector<std::pair<std::string, json>>& entries,
                             std::uint64_t added_members = 0) {
  // The bytes of later members need no extra term, since json_retained_size already counts 64 plus
  // the name for each member; only their items are added here.
  RetainedSize t{0, added_members};
  for (const auto& [key, value] : entries) {
    const auto s = json_retained_size(value);
    // The key "item:rs_1" has 9 characters, so its entry costs 2 * 9 + 64 = 82 bytes and one item
    // on top of the value.
    t.bytes += 2 * key.size() + 64 + s->bytes;
    t.items += s->items + 1;
  }
  return t;
}

class StreamReasoning : public testing::Test {
 protected:
  // Has to be declared before state, which is built from it, because members are initialised in
  // the order of declaration. The test keeps its own pointer to compare the budget with the
  // state's totals.
  std::shared_ptr<RetentionBudget> budget = std::make_shared<RetentionBudget>(16777216, 4096);
  StreamReasoningState state{budget};
};

TEST_F(StreamReasoning, MergesByItemId) {
  ASSERT_TRUE(state.merge(delta({{{"item_id", "rs_1"}, {"kind", "text"}, {"text", "Let me "}, {"origin", origin("openai-responses")}}})));
  // Text is appended to what is retained, while signature is new and is stored as it comes.
  ASSERT_TRUE(state.merge(delta({{{"item_id", "rs_1"}, {"text", "think."}, {"signature", "sig"}}})));
  // A delta without a reasoning member succeeds and changes nothing.
  ASSERT_TRUE(state.merge(json{{"content", "no reasoning here"}}));
  const auto blocks = state.snapshot();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["text"], "Let me think.");
  EXPECT_EQ(blocks[0]["signature"], "sig");
  EXPECT_EQ(blocks[0]["origin"], origin("openai-responses"));
  EXPECT_EQ(state.totals(), expected_totals({{"item:rs_1", blocks[0]}}, 1)) << "the signature came later";
  EXPECT_EQ(budget->used(), state.totals());
}

TEST_F(StreamReasoning, ReplaceKeepsTheOrigin) {
  ASSERT_TRUE(state.merge(delta({{{"index", 0}, {"text", "draft"}, {"origin", origin("openai-chat")}}})));
  // The new text takes the place of the old one instead of being appended, and the origin sent
  // along is dropped in favour of the first. index and replace are missing from the result because
  // a snapshot strips them.
  ASSERT_TRUE(state.merge(delta({{{"index", 0}, {"replace", true}, {"text", "final"}, {"origin", origin("other")}}})));
  auto blocks = state.snapshot();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (json{{"text", "final"}, {"origin", origin("openai-chat")}}));

  // A replaced block without an origin gets a null one.
  ASSERT_TRUE(state.merge(delta({{{"index", 1}, {"text", "a"}}})));
  ASSERT_TRUE(state.merge(delta({{{"index", 1}, {"replace", true}, {"text", "b"}, {"origin", origin("x")}}})));
  blocks = state.snapshot();
  EXPECT_EQ(blocks[1]["origin"], nullptr);
  EXPECT_EQ(budget->used(), state.totals());
}

TEST_F(StreamReasoning, PositionalKeys) {
  // Without item_id or index, the n-th element of every chunk merges into the same block.
  ASSERT_TRUE(state.merge(delta({{{"text", "a1"}}, {{"text", "b1"}}})));
  ASSERT_TRUE(state.merge(delta({{{"text", "a2"}}})));
  // The first element has its own id, but it still takes up position 0, so "b2" stands at position
  // 1 and joins the "b" block.
  ASSERT_TRUE(state.merge(delta({{{"item_id", "i"}, {"text", "c"}}, {{"text", "b2"}}})));
  // An "index" is keyed by its JSON text, so index 1 and position 1 meet.
  ASSERT_TRUE(state.merge(delta({{{"index", 1}, {"text", "b3"}}})));
  // Blocks come out in the order in which their keys first appeared, which puts "c" last although
  // it led its chunk.
  const auto blocks = state.snapshot();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]["text"], "a1a2");
  EXPECT_EQ(blocks[1]["text"], "b1b2b3");
  EXPECT_EQ(blocks[2]["text"], "c");
}

TEST_F(StreamReasoning, SnapshotStripsIndexReplaceAndAnthropicPayload) {
  ASSERT_TRUE(state.merge(delta({
      {{"index", 0}, {"text", "t"}, {"payload", {{"type", "thinking"}}}, {"origin", origin("anthropic-messages")}},
      {{"index", 1}, {"replace", true}, {"data", "enc"}, {"payload", {{"k", 1}}}, {"origin", origin("openai-responses")}},
  })));
  const auto blocks = snapshot_stream_reasoning(state);
  // The payload is dropped for the block whose origin has the wire "anthropic-messages" and kept
  // for the other. With no earlier block at index 1, replace simply stores the block with the
  // origin it came with.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (json{{"text", "t"}, {"origin", origin("anthropic-messages")}}));
  EXPECT_EQ(blocks[1], (json{{"data", "enc"}, {"payload", {{"k", 1}}}, {"origin", origin("openai-responses")}}));
  EXPECT_EQ(state.snapshot().size(), 2u) << "a snapshot leaves the state as it was";
}

TEST_F(StreamReasoning, PayloadMerges) {
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"payload", {{"thinking", "x"}, {"n", 1}}}}})));
  // "thinking" is appended to, while "n" is overwritten. "other" is new here and is overwritten by
  // the next delta, so being a string is not enough to be appended to.
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"payload", {{"thinking", "y"}, {"n", 2}, {"summary", "s"}, {"other", "o"}}}}})));
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"payload", {{"other", "p"}}}}})));
  auto blocks = state.snapshot();
  EXPECT_EQ(blocks[0]["payload"], (json{{"thinking", "xy"}, {"n", 2}, {"summary", "s"}, {"other", "p"}}));
  // A payload that is not an object replaces the retained one, and an object then replaces it back.
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"payload", "raw"}}})));
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"payload", {{"text", "t"}}}}})));
  blocks = state.snapshot();
  EXPECT_EQ(blocks[0]["payload"], (json{{"text", "t"}}));
  EXPECT_EQ(budget->used(), state.totals());
}

TEST_F(StreamReasoning, ChargesFollowTheRetainedValues) {
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"text", "12345"}}})));
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"text", "678"}, {"data", "d"}}})));
  EXPECT_EQ(state.totals(),
            expected_totals({{"item:a", json{{"text", "12345678"}, {"item_id", "a"}, {"data", "d"}}}}, 1))
      << "a new member is charged with its slot, its name and one item beside its value";
  // Payload members with ever new names cannot grow past the budget uncharged.
  auto small = std::make_shared<RetentionBudget>(4096, 4096);
  StreamReasoningState bounded(small);
  ASSERT_TRUE(bounded.merge(delta({{{"item_id", "p"}, {"payload", json::object()}}})));
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    // Each round adds a member with a new name of at least 201 characters, which costs at least 96
    // + 64 + 201 = 361 bytes. Twelve of them are already more than 4096, so the loop must fail
    // long before 100 rounds.
    failed = !bounded.merge(delta({{{"item_id", "p"}, {"payload", {{std::string(200, 'k') + std::to_string(i), 0}}}}}));
  }
  EXPECT_TRUE(failed);
  // The failed merge gives back everything the earlier rounds had charged as well.
  EXPECT_EQ(small->used(), (RetainedSize{0, 0}));
}

TEST_F(StreamReasoning, RetainedMemberCharges) {
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"text", 5}, {"payload", {{"text", 5}}}}})));
  const RetainedSize stored = budget->used();

  // A new member costs its value, its name + 64 bytes and one item.
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"payload", {{"fresh", 0}}}}})));
  // 96 for the number, 64 for the slot and 5 for the name "fresh". The two items are the value and
  // the added member.
  EXPECT_EQ(budget->used(), (RetainedSize{stored.bytes + 96 + 64 + 5, stored.items + 2}));

  // Appending to a member that is not a string replaces it by the text; only the change in size is charged.
  const RetainedSize before = budget->used();
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"text", "abc"}, {"payload", {{"text", "xy"}}}}})));
  const auto blocks = state.snapshot();
  EXPECT_EQ(blocks[0]["text"], "abc");
  EXPECT_EQ(blocks[0]["payload"]["text"], "xy");
  // A number and an empty string both cost 96 bytes, so only the 3 characters of "abc" and the 2
  // of "xy" are added, and no items.
  EXPECT_EQ(budget->used(), (RetainedSize{before.bytes + 3 + 2, before.items}));
  EXPECT_EQ(budget->used(), state.totals());
}

TEST_F(StreamReasoning, NonObjectBlockThenPayloadFailsAndClears) {
  // The block is a bare string kept under position 0.
  ASSERT_TRUE(state.merge(delta({"plain text block"})));
  ASSERT_TRUE(state.merge(delta({{{"index", 5}, {"text", "other"}}})));
  EXPECT_GT(budget->used().bytes, 0u);
  // This element also falls on position 0, where the retained string cannot take members. The
  // merge fails and clears the block at index 5 too, which this delta never touched.
  const auto r = state.merge(delta({{{"text", "ignored"}, {"payload", {{"a", 1}}}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), gateway::GatewayError::stream("upstream stream retained state exceeds limit"));
  EXPECT_TRUE(state.empty());
  EXPECT_EQ(state.totals(), (RetainedSize{0, 0}));
  EXPECT_EQ(budget->used(), (RetainedSize{0, 0}));
}

TEST(StreamReasoningBudget, FailureClearsEverythingMergedInTheSameDelta) {
  auto budget = std::make_shared<RetentionBudget>(1000, 100);
  StreamReasoningState state(budget);
  // Charged directly, so the state knows nothing of it. After a failure the state may release only
  // its own totals; resetting the whole budget would wipe out this share.
  ASSERT_TRUE(budget->charge({0, 0}, {100, 1}));  // another holder of the same stream
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"text", "x"}}})));
  // Block "b" fits and is merged first; then the 1000 characters for "a" pass the limit. Both go,
  // and so does the text "a" had from the earlier delta.
  const auto r = state.merge(delta({{{"item_id", "b"}, {"text", "y"}}, {{"item_id", "a"}, {"text", std::string(1000, 'z')}}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(state.empty());
  EXPECT_EQ(budget->used(), (RetainedSize{100, 1})) << "only the other holder's charge is left";
  // A later merge starts from scratch.
  ASSERT_TRUE(state.merge(delta({{{"item_id", "a"}, {"text", "new"}}})));
  EXPECT_EQ(state.snapshot()[0]["text"], "new");
}

TEST(StreamReasoningBudget, TakeEmptiesAndReleases) {
  StreamReasoningState state = retained_state_new();
  ASSERT_TRUE(merge_stream_reasoning_state(state, delta({{{"item_id", "a"}, {"text", "x"}}, {{"index", 3}, {"text", "y"}}})));
  const auto blocks = take_stream_reasoning(state);
  ASSERT_EQ(blocks.size(), 2u);
  // The index is stripped here just as in a snapshot.
  EXPECT_EQ(blocks[1], (json{{"text", "y"}}));
  EXPECT_TRUE(state.empty());
  EXPECT_EQ(state.budget()->used(), (RetainedSize{0, 0}));
  // Taking from an empty state gives an empty list, not an error.
  EXPECT_TRUE(take_stream_reasoning(state).empty());
}

TEST(JoinTextParts, Table) {
  // The parts that count are objects whose "text" is a string, so the number 3 and the loose "x"
  // are skipped. The second part has no type and is still taken, because the type is compared only
  // when the caller asks for one.
  const json item = {{"summary", {{{"type", "summary_text"}, {"text", "a"}}, {{"text", "b"}}, {{"text", 3}}, "x"}},
                     {"content", {{{"type", "reasoning_text"}, {"text", "r"}}, {{"type", "other"}, {"text", "o"}}}}};
  EXPECT_EQ(join_text_parts(item, "summary"), "a\nb");
  EXPECT_EQ(join_text_parts(item, "content", "reasoning_text"), "r");
  EXPECT_EQ(join_text_parts(item, "missing"), "");
  EXPECT_EQ(join_text_parts(item, "content", "none"), "");
  EXPECT_EQ(join_text_parts(json("text"), "summary"), "");
}

}  // namespace
}  // namespace corvane::streaming

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

TEST(ReasoningDeltaText, TakesTextThenSummaryThenReasoningContent) {
  using nlohmann::json;
  struct Case {
    const char* what;
    json block;
    std::optional<std::string> text;
  };
  const json summary = json::array({{{"type", "summary_text"}, {"text", "a"}}, {{"type", "summary_text"}, {"text", "b"}}});
  const json content = json::array({{{"type", "reasoning_text"}, {"text", "r1"}},
                                     {{"type", "output_text"}, {"text", "skip"}},
                                     {{"type", "reasoning_text"}, {"text", "r2"}}});
  // nullopt and an empty string differ: a block with an object payload but no text in it gives "",
  // while a replacement, or a block with neither string text nor payload, gives nothing. Parts are
  // joined by a line break, and of the content parts only those of type "reasoning_text" are used.
  const Case cases[] = {
      {"replacement", {{"replace", true}, {"text", "x"}}, std::nullopt},
      {"replace false", {{"replace", false}, {"text", "x"}}, "x"},
      {"text", {{"text", "t"}}, "t"},
      {"text wins over payload", {{"text", "t"}, {"payload", {{"summary", summary}}}}, "t"},
      {"summary", {{"payload", {{"summary", summary}, {"content", content}}}}, "a\nb"},
      {"empty summary, reasoning content", {{"payload", {{"summary", json::array()}, {"content", content}}}}, "r1\nr2"},
      {"payload without texts", {{"payload", json::object()}}, ""},
      {"numeric text, no payload", {{"text", 5}}, std::nullopt},
      {"no payload", {{"signature", "s"}}, std::nullopt},
      {"not an object", json::array({"x"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reasoning_delta_text(c.block), c.text) << c.what;
}

}  // namespace
}  // namespace corvane::streaming

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

TEST(MessageItemRefusal, AppendsRefusalsOfMessageItemsOnly) {
  using nlohmann::json;
  struct Case {
    const char* what;
    json item;
    std::string appended;
  };
  // Only a string under "refusal" is appended, whatever the part's type: the last part has none
  // and still counts, while 7 and "loose" are skipped. The pieces are joined without a separator,
  // so the space in " help." has to come from the part itself.
  const json parts = json::array({{{"type", "refusal"}, {"refusal", "I can't"}},
                                  {{"type", "output_text"}, {"text", "skip"}},
                                  {{"type", "refusal"}, {"refusal", 7}},
                                  "loose",
                                  {{"refusal", " help."}}});
  const Case cases[] = {
      {"message", {{"type", "message"}, {"content", parts}}, "I can't help."},
      {"other item type", {{"type", "reasoning"}, {"content", parts}}, ""},
      {"type in capitals", {{"type", "Message"}, {"content", parts}}, ""},
      {"content not an array", {{"type", "message"}, {"content", "I can't"}}, ""},
      {"not an object", json::array({"message"}), ""},
  };
  for (const auto& c : cases) {
    // The prefix shows that the function adds to the string and leaves what is already there, also
    // when it finds nothing to add.
    std::string out = "before:";
    message_item_refusal(out, c.item);
    EXPECT_EQ(out, "before:" + c.appended) << c.what;
  }
}

}  // namespace
}  // namespace corvane::streaming
