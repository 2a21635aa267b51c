// Quiet lifecycle events are recognised by one scan of the event and passed over. The scan must take only the
// plain shape of each such event, and the stream must take it only while the general translation would make
// nothing of it; the relay table in plain_delta_test compares the bytes clients get either way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dispatch/translate/opening_event.hpp"
#include "dispatch/translate/quiet_event.hpp"
#include "dispatch/translate/stream_parsers.hpp"
#include "gateway/retention_limits.hpp"
#include "streaming/stream_state.hpp"

namespace CORVANE_UNITY_ID {

using corvane::dispatch::translate::QuietKind;
using corvane::dispatch::translate::scan_quiet_event;
using corvane::dispatch::translate::take_quiet_event;
using corvane::model::WireFormat;

// Each row pairs a wire and a payload with the kind the scan must report, or with nothing when it
// must decline. The wire is part of the match: `{"type":"ping"}` gives `ping` under
// `anthropic_messages` but is declined under `openai_responses` and `openai_chat`.
TEST(QuietEventScan, RecognisesOnlyThePlainShapeOfEachEvent) {
  // An empty `kind` means the scan has to return nothing for this payload, which leaves the event
  // to the general translation.
  struct Row {
    WireFormat wire;
    std::string payload;
    std::optional<QuietKind> kind;
  };
  // Nesting for the depth rows. `substr(10)` keeps 10 of the 20 brackets, so the accepted row has
  // arrays 10 deep in `logprobs`; the declined row puts all 20 inside one more array, 21 deep. The
  // scan's limit lies somewhere between, and the rows do not pin its exact value.
  const std::string deep(20, '[');
  // Must stay as long as `deep`: with unequal counts the payloads would be malformed, and a
  // decline would no longer show that depth was the cause.
  const std::string shut(20, ']');
  const std::vector<Row> rows = {
      {WireFormat::anthropic_messages, R"({"type":"ping"})", QuietKind::ping},
      {WireFormat::anthropic_messages, R"( {"type" : "message_stop"} )", QuietKind::message_stop},
      {WireFormat::anthropic_messages, R"({"type":"content_block_stop","index":3})", QuietKind::block_stop},
      {WireFormat::anthropic_messages, R"({"index":0,"type":"content_block_start","content_block":{"text":"","type":"text"}})",
       QuietKind::text_block_start},
      {WireFormat::anthropic_messages, R"({"type":"content_block_start","index":0,"content_block":{"type":"t\u0065xt","text":"a\n"}})",
       QuietKind::text_block_start},
      // Not the plain shape, or not quiet: left to the general way.
      {WireFormat::anthropic_messages, R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
       std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})",
       std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"","citations":[]}})",
       std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"content_block_start","index":0})", std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"content_block_stop","index":0,"content_block":{"type":"text","text":""}})",
       std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"content_block_stop","index":-1})", std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"message_stop","usage":{"output_tokens":3}})", std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"message_stop","index":0})", std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"ping","type":"error"})", std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"error","error":{"type":"overloaded_error","message":"x"}})", std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})",
       std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"ping"} x)", std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"ping")", std::nullopt},
      {WireFormat::anthropic_messages, R"({"type":"response.output_text.done","text":"x"})", std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.output_text.done","sequence_number":6,"item_id":"m","output_index":0,"content_index":0,"text":"a\"b","logprobs":[]})",
       QuietKind::text_done},
      {WireFormat::openai_responses, R"({"type":"response.content_part.added","sequence_number":3,"item_id":"m","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})",
       QuietKind::content_part},
      {WireFormat::openai_responses, R"({"type":"response.output_item.done","output_index":0,"item":{"id":"m","type":"message","content":[{"type":"output_text","text":"hi","annotations":[]}]}})",
       QuietKind::message_item},
      {WireFormat::openai_responses, R"({"type":"response.output_text.done","logprobs":)" + deep.substr(10) + shut.substr(10) + "}",
       QuietKind::text_done},
      {WireFormat::openai_responses, R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","name":"f"}})",
       std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","summary":[]}})",
       std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","type":"function_call"}})",
       std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.output_item.done","output_index":0})", std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message"},"part":{}})",
       std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.content_part.done","part":{},"error":null})", std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.content_part.done","part":{},"output_index":1.5})", std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.content_part.done","part":"\ud800"})", std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.output_text.done","logprobs":[)" + deep + shut + "]}", std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.created","response":{"id":"r"}})", std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.completed","response":{"id":"r"}})", std::nullopt},
      {WireFormat::openai_responses, R"({"type":"ping"})", std::nullopt},
      {WireFormat::openai_chat, R"({"type":"ping"})", std::nullopt},
      // A type spelled with an escape is read as the tokenizer reads it; a first type of its own, repeated, is not.
      {WireFormat::openai_responses, R"({"type":"response.output_text.d\u006fne","text":"x"})", QuietKind::text_done},
      {WireFormat::anthropic_messages, R"({"type":"p\u0069ng"})", QuietKind::ping},
      {WireFormat::openai_responses, R"({"type":"response.output_text.done","text":"x","type":"response.output_text.done"})",
       std::nullopt},
      {WireFormat::openai_responses, R"({"type":"response.output_text.done)", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto scanned = scan_quiet_event(row.wire, row.payload);
    // Has to be an ASSERT: if the scan accepted a payload whose row expects nothing, going on
    // would dereference an empty `row.kind` below. The price is that the first mismatch ends the
    // test and later rows go unchecked.
    ASSERT_EQ(scanned.has_value(), row.kind.has_value()) << row.payload;
    // A row declined as expected has no kind to compare.
    if (!scanned) continue;
    EXPECT_EQ(scanned->kind, *row.kind) << row.payload;
  }
  // Many values in what nothing reads: the scan stops counting long before the stream budget would.
  std::string many = R"({"type":"response.content_part.done","part":[0)";
  // Adds 2000 elements to the one already there, giving a flat array of 2001 numbers. It is a
  // single level deep, so the nesting limit cannot be what makes the scan decline.
  for (int i = 0; i < 2000; ++i) many += ",0";
  // The closing `]}` makes the payload well-formed JSON, so the decline comes from the number of
  // values and not from a syntax error.
  EXPECT_FALSE(scan_quiet_event(WireFormat::openai_responses, many + "]}"));
}

// An opening event is worth scanning for two values, the response's `id` and its `created_at`. The
// rows check that both come out exactly, and that the scan returns nothing whenever either is
// missing or of another kind.
TEST(OpeningEventScan, ReadsTheIdentityOfThePlainShapeOnly) {
  using corvane::dispatch::translate::scan_opening_event;
  // `id` doubles as the accept flag: when it is empty the scan must decline and `created` is not
  // looked at, which is why those rows leave it at 0.
  struct Row {
    std::string payload;
    std::optional<std::string> id;
    std::uint64_t created = 0;
  };
  const std::vector<Row> rows = {
      {R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","created_at":7,"status":"in_progress","output":[],"tools":[],"usage":null}})",
       "resp_1", 7},
      {R"({"response":{"created_at":8,"text":{"format":{"type":"text"}},"id":"r\u00e9"},"type":"response.in_progress"})", "r\xc3\xa9", 8},
      {R"({"type":"response.created","response":{"id":"r","created_at":1,"responseId":"other","created":2}})", "r", 1},
      {R"({"type":"response.in_pr\u006fgress","response":{"id":"r","created_at":1}})", "r", 1},
      // Left to the general way: no id or time of the usual kinds, a usage, repeated or other members, errors.
      {R"({"type":"response.created","response":{"created_at":1}})", std::nullopt},
      {R"({"type":"response.created","response":{"id":"","created_at":1}})", std::nullopt},
      {R"({"type":"response.created","response":{"id":7,"created_at":1}})", std::nullopt},
      {R"({"type":"response.created","response":{"id":"r","created_at":-1}})", std::nullopt},
      {R"({"type":"response.created","response":{"id":"r","created_at":1.0}})", std::nullopt},
      {R"({"type":"response.created","response":{"id":"r","created_at":1,"usage":{"input_tokens":1}}})", std::nullopt},
      {R"({"type":"response.created","response":{"id":"r","id":"s","created_at":1}})", std::nullopt},
      {R"({"type":"response.created","response":{"id":"r","created_at":1},"error":null})", std::nullopt},
      {R"({"type":"response.created","response":{"id":"r","created_at":1},"type":"response.failed"})", std::nullopt},
      {R"({"type":"response.completed","response":{"id":"r","created_at":1}})", std::nullopt},
      {R"({"type":"response.created"})", std::nullopt},
      {R"({"type":"response.created","response":{"id":"r","created_at":1,"tools":)" + std::string(20, '[') +
           std::string(20, ']') + "}}",
       std::nullopt},
      {R"({"type":"response.created","response":{"id":"r","created_at":1}} [])", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto scanned = scan_opening_event(row.payload);
    // Stops the test before `*row.id` could be read from an empty optional.
    ASSERT_EQ(scanned.has_value(), row.id.has_value()) << row.payload;
    if (!scanned) continue;
    EXPECT_EQ(scanned->id, *row.id) << row.payload;
    EXPECT_EQ(scanned->created, row.created) << row.payload;
  }
}

// The stream takes a quiet event only while the general translation would make nothing of it, and counts it as
// that translation does.
TEST(QuietEventScan, TheStreamTakesItOnlyWhileItWouldMakeNothing) {
  // This one scope is edited and reused for three streams: `anthropic`, then `chatgpt`, then
  // `openai`. The model name stays the same throughout, so the last two differ in provider alone.
  corvane::gateway::ReplayScope scope;
  scope.provider = "anthropic";
  scope.model = "claude-sonnet-4-5";
  scope.wire = WireFormat::anthropic_messages;
  auto built = corvane::streaming::stream_state_new(scope, corvane::gateway::DEFAULT_RETENTION_LIMITS);
  ASSERT_TRUE(built.has_value());
  // A reference into `built`, so the steps below act on one stream and build on each other. Their
  // order matters, because the event count is checked at two points along the way.
  corvane::streaming::StreamState& state = *built;
  const std::string stop = R"({"type":"content_block_stop","index":0})";
  // With no tool call open, a block stop yields nothing for the client, so the stream takes it and
  // counts it.
  EXPECT_TRUE(take_quiet_event(state, stop));
  EXPECT_EQ(state.assembler.event_count, 1u);
  {
    // A replaced row may make anything of it.
    corvane::dispatch::translate::ScopedStreamParser replaced(
        corvane::dispatch::translate::ParserRow::anthropic,
        [](const corvane::gateway::ReplayScope&, const nlohmann::json&, std::string_view) {
          // A success that carries no text, the same outcome as passing the event over. The stream
          // must decline even so: what counts is that the row was replaced, not what the
          // replacement would return.
          return corvane::streaming::TranslationStep(std::optional<std::string>());
        });
    // Has to stay inside this block, while `replaced` is alive; the ping taken further down shows
    // that the replacement no longer applies after it.
    EXPECT_FALSE(take_quiet_event(state, stop));
  }
  // A tool call open under some block: its stop may complete it.
  state.assembler.parts.emplace("anthropic:0", corvane::streaming::toolcall::ToolPart{});
  // The same `stop` payload was taken earlier, so the open part is what turns the answer round.
  EXPECT_FALSE(take_quiet_event(state, stop));
  // An open tool call holds back the block stop but not a ping, which cannot complete a call.
  EXPECT_TRUE(take_quiet_event(state, R"({"type":"ping"})"));
  // Leaves `ended` as the one condition that can explain the next refusal.
  state.assembler.parts.clear();
  state.ended = true;
  EXPECT_FALSE(take_quiet_event(state, R"({"type":"ping"})"));
  // The stop and the first ping make 2. The three declined calls in between and after added
  // nothing, so a declined event is still uncounted when it goes on to the general translation.
  EXPECT_EQ(state.assembler.event_count, 2u);

  // A fresh stream is needed from here on, as the first one has already ended.
  scope.provider = "chatgpt";
  scope.wire = WireFormat::openai_responses;
  auto other = corvane::streaming::stream_state_new(scope, corvane::gateway::DEFAULT_RETENTION_LIMITS);
  ASSERT_TRUE(other.has_value());
  const std::string done = R"({"type":"response.output_text.done","text":"x"})";
  // The scan itself accepts this shape for the Responses wire, so the refusal comes from the
  // provider's row and not from the payload.
  EXPECT_FALSE(take_quiet_event(*other, done)) << "a row that reads the event as text";
  scope.provider = "openai";
  auto openai = corvane::streaming::stream_state_new(scope, corvane::gateway::DEFAULT_RETENTION_LIMITS);
  ASSERT_TRUE(openai.has_value());
  // Same wire, model and payload as the refused call above; the provider alone makes the
  // difference.
  EXPECT_TRUE(take_quiet_event(*openai, done));
  // Set after the same payload was taken once, so that nothing but this flag separates the two
  // calls.
  openai->terminal_seen = true;
  EXPECT_FALSE(take_quiet_event(*openai, done)) << "after the terminal event the general way ignores it";
}

}  // namespace CORVANE_UNITY_ID
