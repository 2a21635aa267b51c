/*
 * Checks how a stream is closed and how refusal text is gathered from a Responses output list.
 * Tests build a chat stream state, set by hand the flags, choices, tool parts or held chunk that
 * earlier chunks would have left, then call finish_stream. Its result has two layers: an error or
 * success, and within success an optional last chunk. Whichever way it goes, the state must come
 * out ended, with its retained data gone and its budget back at zero.
 */
#include "streaming/translate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streaming/stream_usage.hpp"

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Json = nlohmann::json;

StreamState chat_state() {
  auto made = stream_state_new(gateway::ReplayScope{"openai", "gpt-x", model::WireFormat::openai_chat, std::nullopt, std::nullopt},
                               gateway::RetentionLimits{});
  // gtest's ASSERT macros return void, so a function that returns a value has to use EXPECT.
  EXPECT_TRUE(made);
  return std::move(*made);
}

// A tool part of `choice`, charged to the stream's budget as the assembler charges it.
void add_tool_part(StreamState& state, std::uint64_t choice) {
  toolcall::ToolFragment fragment;
  fragment.kind = toolcall::ToolFragmentKind::Name;
  fragment.text = "lookup";
  // The choice is part of the key, so choice 1 gives "chat:1:0" and parts of different choices
  // stay apart.
  fragment.part_key = "chat:" + std::to_string(choice) + ":0";
  fragment.choice = choice;
  ASSERT_TRUE(toolcall::apply_tool_fragment(state.assembler, fragment));
}

void expect_emptied(const StreamState& state) {
  EXPECT_TRUE(state.ended);
  EXPECT_TRUE(state.assembler.parts.empty());
  EXPECT_TRUE(state.open_choices.empty());
  EXPECT_TRUE(state.seen_choices.empty());
  EXPECT_EQ(state.budget->used(), RetainedSize{});
}

TEST(FinishStream, RefusesAnEndBeforeATerminalResponse) {
  const GatewayError early = GatewayError::stream("stream ended before a terminal response");
  struct Case {
    const char* what;
    bool finish_seen;
    bool open_choice;
  };
  // A finish reason alone is not enough: the second case has one, yet choice 1 is still open and
  // the end is refused.
  for (const Case c : {Case{"no finish reason", false, false}, Case{"finished, one choice still open", true, true},
                       Case{"open and never finished", false, true}}) {
    StreamState state = chat_state();
    if (c.open_choice) {
      state.open_choices.insert(1);
      // Gives the budget something to release; otherwise the zero check afterwards would prove
      // nothing.
      ASSERT_TRUE(retention_charge(*state.budget, 0, 0, 64, 1));
    }
    state.finish_seen = c.finish_seen;
    const auto finished = finish_stream(state);
    ASSERT_FALSE(finished) << c.what;
    EXPECT_EQ(finished.error(), early) << c.what;
    expect_emptied(state);
  }
}

TEST(FinishStream, ToolPartsOfAChoiceThatNeverCompletedAreAnInvalidUpstreamCall) {
  const GatewayError unfinished =
      GatewayError::provider_error(502, "invalid upstream tool call: stream ended before all tool choices completed");
  StreamState state = chat_state();
  state.finish_seen = true;
  add_tool_part(state, 0);
  const auto none_completed = finish_stream(state);
  ASSERT_FALSE(none_completed);
  EXPECT_EQ(none_completed.error(), unfinished);
  expect_emptied(state);

  StreamState other = chat_state();
  other.finish_seen = true;
  // Completion counts per choice: choice 0 being complete does not excuse the part left by choice
  // 1.
  other.assembler.completed_choices.insert(0);
  add_tool_part(other, 1);
  const auto other_choice = finish_stream(other);
  ASSERT_FALSE(other_choice);
  EXPECT_EQ(other_choice.error(), unfinished);
  expect_emptied(other);
}

TEST(FinishStream, PartsOfCompletedChoicesAreDroppedAndTheStreamEnds) {
  StreamState state = chat_state();
  state.finish_seen = true;
  add_tool_part(state, 0);
  state.assembler.completed_choices.insert(0);
  const auto finished = finish_stream(state);
  ASSERT_TRUE(finished);
  // Success with an empty optional: there was no held chunk to send.
  EXPECT_FALSE(*finished);
  expect_emptied(state);
  EXPECT_TRUE(state.assembler.completed_choices.empty());
}

TEST(FinishStream, GivesTheHeldBackClosingChunkOnceAndNothingAfterTheEnd) {
  StreamState state = chat_state();
  const auto forwarded = merge_chunk_usage(
      state.usage_tracker,
      R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"id":"c1","object":"chat.completion.chunk"})");
  ASSERT_TRUE(forwarded);
  // The held chunk is charged to the stream's own budget, so the later zero shows it was released.
  EXPECT_GT(state.budget->used().items, 0u);
  state.finish_seen = true;
  const auto finished = finish_stream(state);
  ASSERT_TRUE(finished);
  ASSERT_TRUE(*finished);
  EXPECT_EQ(**finished,
            R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"id":"c1","object":"chat.completion.chunk"})");
  expect_emptied(state);

  // The first call already ended the stream, so a repeat succeeds with no chunk instead of
  // reporting an early end.
  const auto again = finish_stream(state);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// The first item gives "a"; "no" is skipped because its item is a reasoning one, and 7 because it
// is not a string; the last gives "b", hence "ab".
TEST(CollectRefusalText, JoinsTheRefusalsOfMessageItemsInOrder) {
  const Json output = Json::parse(R"([
    {"type":"message","content":[{"type":"refusal","refusal":"a"},{"type":"output_text","text":"x"}]},
    {"type":"reasoning","content":[{"type":"refusal","refusal":"no"}]},
    {"type":"message","content":[{"type":"refusal","refusal":7},{"type":"refusal","refusal":"b"}]}
  ])");
  EXPECT_EQ(collect_refusal_text(output), "ab");
  EXPECT_EQ(collect_refusal_text(Json::array()), "");
  EXPECT_EQ(collect_refusal_text(Json()), "");
  EXPECT_EQ(collect_refusal_text(output[0]), "") << "one item is not a list of items";
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::streaming
