// The helper that gathers a streamed Messages answer's content blocks for the end-to-end tests: it gathers a sound
// stream as the client library does, and a broken one fails the test that reads it instead of passing as blocks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/client_formats.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::messages_stream_blocks;
using Json = nlohmann::json;

// Feeds hand-written event lists to messages_stream_blocks and checks both sides of its contract:
// the array of blocks it returns and the exception it throws. The two builders make the start and
// delta events, where `index` ties a delta to the block it extends. One test compares the result
// of a whole stream; the other runs a table of streams that each have one thing wrong.
Json block_start(std::size_t index, const Json& block) {
  return {{"type", "content_block_start"}, {"index", index}, {"content_block", block}};
}

// Just the envelope is fixed here: the caller passes `delta` whole, so a broken case can leave out
// its payload member.
Json block_delta(std::size_t index, const Json& delta) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}};
}

TEST(MessagesStreamBlocks, GathersEachBlockFromItsStartAndDeltas) {
  // Blocks 1 and 2 get no content_block_stop and are still expected whole, so the result must not
  // hinge on that event. The two input pieces, `{"a":` and `1}`, are not JSON on their own; joined
  // they parse to the object that takes the place of the empty `input`.
  const std::vector<Json> events = {
      {{"type", "message_start"}, {"message", {{"content", Json::array()}}}},
      block_start(0, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}),
      block_delta(0, {{"type", "thinking_delta"}, {"thinking", "Let me "}}),
      block_delta(0, {{"type", "thinking_delta"}, {"thinking", "see."}}),
      block_delta(0, {{"type", "signature_delta"}, {"signature", "sig"}}),
      {{"type", "content_block_stop"}, {"index", 0}},
      block_start(1, {{"type", "text"}, {"text", ""}}),
      block_delta(1, {{"type", "text_delta"}, {"text", "Hel"}}),
      block_delta(1, {{"type", "text_delta"}, {"text", "lo"}}),
      block_start(2, {{"type", "tool_use"}, {"id", "t1"}, {"name", "f"}, {"input", Json::object()}}),
      block_delta(2, {{"type", "input_json_delta"}, {"partial_json", R"({"a":)"}}),
      block_delta(2, {{"type", "input_json_delta"}, {"partial_json", "1}"}}),
      {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}},
  };
  const Json expected = Json::parse(R"([{"type":"thinking","thinking":"Let me see.","signature":"sig"},
      {"type":"text","text":"Hello"},{"type":"tool_use","id":"t1","name":"f","input":{"a":1}}])");
  EXPECT_EQ(messages_stream_blocks(events), expected);
}

TEST(MessagesStreamBlocks, ABrokenDeltaThrows) {
  const Json text_start = block_start(0, {{"type", "text"}, {"text", ""}});
  // A block with no `text` member, for the case where the kind of delta does not fit its block.
  const Json call_start =
      block_start(0, {{"type", "tool_use"}, {"id", "t1"}, {"name", "f"}, {"input", Json::object()}});
  struct Case {
    const char* name;
    std::vector<Json> events;
  };
  const std::vector<Case> cases = {
      {"a delta before any block", {block_delta(0, {{"type", "text_delta"}, {"text", "a"}})}},
      {"a delta for a block never started", {text_start, block_delta(1, {{"type", "text_delta"}, {"text", "a"}})}},
      {"a delta without an index",
       {text_start, {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "a"}}}}}},
      {"a text delta without its text", {text_start, block_delta(0, {{"type", "text_delta"}})}},
      {"a text delta of no text", {text_start, block_delta(0, {{"type", "text_delta"}, {"text", nullptr}})}},
      {"a thinking delta without its thinking",
       {block_start(0, {{"type", "thinking"}, {"thinking", ""}}), block_delta(0, {{"type", "thinking_delta"}})}},
      {"a text delta for a block with no text", {call_start, block_delta(0, {{"type", "text_delta"}, {"text", "a"}})}},
      {"a signature delta without its signature",
       {block_start(0, {{"type", "thinking"}, {"thinking", ""}}), block_delta(0, {{"type", "signature_delta"}})}},
      {"a piece of input without its JSON", {call_start, block_delta(0, {{"type", "input_json_delta"}})}},
      {"a delta without its delta", {text_start, {{"type", "content_block_delta"}, {"index", 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nlohmann's own exceptions derive from std::exception and not from std::runtime_error, so one
    // that escaped on a missing member would fail the case as well.
    EXPECT_THROW((void)messages_stream_blocks(c.events), std::runtime_error);
  }
}

}  // namespace CORVANE_UNITY_ID
