// A Messages stream's message_start and message_delta events are read in one scan of their plain shape and taken
// typed. The scan must take only that shape, and each stage that takes the typed event must end where the general
// way ends for the event's text; the relay table in plain_delta_test compares the bytes clients get either way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/retained_stream.hpp"
#include "dispatch/translate/message_event.hpp"
#include "dispatch/translate/stream_translate.hpp"
#include "gateway/retention_limits.hpp"
#include "json/bounded.hpp"
#include "json/strict_equal.hpp"
#include "streaming/stream_state.hpp"
#include "stream_relay/typed_stream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::dispatch::translate::MessageEvent;
using corvane::dispatch::translate::scan_message_event;
using corvane::model::WireFormat;
using corvane::test_support::typed_stream;
using corvane::test_support::usage_text;
using nlohmann::json;

// Besides the id and the usage, this start carries the members a Messages start usually has, each
// with the value the scan accepts: empty content, the assistant role and null stops. The rows
// below show that a filled content, a `user` role or a set stop reason makes the scan decline.
const std::string kStart =
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":240,"output_tokens":1}}})";
// The null `stop_sequence` is part of the plain shape; a delta that names a sequence, as the row
// with `END` does, must be declined.
const std::string kDelta =
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":20}})";

TEST(MessageEventScan, ReadsThePlainShapeOnly) {
  struct Row {
    std::string payload;
    // Empty means the scan must decline the payload, which says nothing about whether it is valid
    // JSON: a `usage` with `inference_geo` reads well the general way.
    std::optional<MessageEvent::Kind> kind;
    std::string text;  // the id of a start, the stop reason of a delta
  };
  // Several declined rows sit just past a limit. 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit count holds, and the `cache_creation` with members `a` to `i` has nine counts
  // where the accepted start has two. Others repeat a member at one level each, so that a repeat
  // is caught in the message, in the usage and inside a breakdown.
  const std::vector<Row> rows = {
      {kStart, MessageEvent::Kind::start, "msg_1"},
      {kDelta, MessageEvent::Kind::delta, "end_turn"},
      {R"({"type":"message_start","message":{"usage":{"cache_read_input_tokens":5,"input_tokens":0,"cache_creation_input_tokens":7},"id":"m\u00e9"}})",
       MessageEvent::Kind::start, "m\xc3\xa9"},
      {R"( {"usage":{},"delta":{"stop_reason":"max_tokens"},"type":"message_delta"} )", MessageEvent::Kind::delta, "max_tokens"},
      {R"({"type":"message_delta","delta":{"stop_reason":"re\u0066usal","stop_sequence":null},"usage":{"output_tokens":0}})",
       MessageEvent::Kind::delta, "refusal"},
      // Left to the general way: members of other kinds, other values, repeats, errors, what follows the event.
      {R"({"type":"message_start","message":{"id":"","usage":{}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m"}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"usage":{}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","id":"n","usage":{}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{},"created_at":1}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{},"content":[{"type":"text","text":"x"}]}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{},"stop_reason":"end_turn"}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{},"role":"user"}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":3},"service_tier":"standard","server_tool_use":{}}}})",
       MessageEvent::Kind::start, "m"},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"service_tier":null,"server_tool_use":{"web_search_requests":2}}})",
       MessageEvent::Kind::delta, "end_turn"},
      {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1,"input_tokens":2}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1,"inference_geo":"x"}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"service_tier":1}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"service_tier":"a","service_tier":"b"}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"cache_creation":{"a":1,"a":2}}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"cache_creation":{"a":"1"}}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"cache_creation":{"a":{}}}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"cache_creation":{"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0}}}})",
       std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"cache_creation":{},"cache_creation":{}}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":-1}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1.0}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":18446744073709551616}}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":null}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{}},"usage":{}})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{}},"index":0})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{}},"error":null})", std::nullopt, ""},
      {R"({"type":"message_start","message":{"id":"m","usage":{}},"type":"error"})", std::nullopt, ""},
      {R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":1}})", std::nullopt, ""},
      {R"({"type":"message_delta","delta":{"stop_sequence":null},"usage":{"output_tokens":1}})", std::nullopt, ""},
      {R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence","stop_sequence":"END"},"usage":{}})", std::nullopt, ""},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", std::nullopt, ""},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{},"message":{"id":"m","usage":{}}})", std::nullopt, ""},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn","type":"x"},"usage":{}})", std::nullopt, ""},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{}} {})", std::nullopt, ""},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{})", std::nullopt, ""},
      {R"({"type":"message_stop"})", std::nullopt, ""},
      {R"({"type":"ping","message":{"id":"m","usage":{}}})", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    const auto scanned = scan_message_event(row.payload);
    // Stopping here when the two disagree keeps the later `*row.kind` valid: past the `continue`,
    // a scanned event implies that the row names a kind.
    ASSERT_EQ(scanned.has_value(), row.kind.has_value()) << row.payload;
    if (!scanned) continue;
    EXPECT_EQ(scanned->kind, *row.kind) << row.payload;
    const bool start = scanned->kind == MessageEvent::Kind::start;
    EXPECT_EQ(start ? scanned->id : scanned->stop_reason, row.text) << row.payload;
    // The usage as the reader gives it: the same members, numbers of the same kind.
    const auto read = corvane::json::json_from_str_bounded(row.payload, corvane::json::STREAM_JSON_BUDGET);
    ASSERT_TRUE(read.has_value()) << row.payload;
    // `read` is const, so `operator[]` cannot add a missing member and needs each key to be there.
    // That holds because this line is reached only for payloads the scan took, and every such row
    // has its `usage` in the place looked up.
    const json& usage = start ? (*read)["message"]["usage"] : (*read)["usage"];
    // The library's own `==` finds 1 and 1.0 equal, so it would miss a count that changed its
    // number kind on the way through the scan.
    EXPECT_TRUE(corvane::json::json_strict_equal(scanned->usage, usage)) << row.payload;
  }
}

// What a stream's stages make of a sequence of payloads, each taken typed where it can be, or each read whole.
struct Outcome {
  std::vector<std::string> steps;  // each step's text, kept value and reported usage
  // Kept beside the texts because a dump writes a signed 5 and an unsigned 5 alike; comparing
  // `steps` alone would let such a difference pass.
  std::vector<json> values;        // each step's kept value, number kinds and all
  std::string final_usage;
  std::string tracker_usage;
  std::uint64_t retained_bytes = 0;
  std::uint64_t retained_items = 0;
  // How many payloads `message_event` took; it stays 0 when the stream is run with `typed` false.
  std::size_t typed = 0;
};

// Runs all payloads through one translation state and one retained stream, so each event meets
// what the earlier ones left behind. With `typed` set, an event that is not taken typed falls
// through to the general branch on the same state, which lets the two ways alternate within one
// stream.
Outcome run_stream(const std::string& model, const std::vector<std::string>& payloads, bool typed) {
  auto stream = typed_stream("anthropic", model, WireFormat::anthropic_messages);
  corvane::streaming::StreamState& state = stream.state;
  auto& retained = stream.retained;
  Outcome out;
  for (const std::string& payload : payloads) {
    std::optional<corvane::usage::CanonicalUsage> usage;
    corvane::streaming::TranslationStep step;
    // The state goes in with the payload, so the answer depends on the stream as well as on the
    // text: the same `kDelta` that is taken in an ordinary stream is not taken once the stream has
    // failed.
    if (auto event = typed ? corvane::dispatch::translate::message_event(state, payload) : std::nullopt) {
      ++out.typed;
      usage = corvane::dispatch::retained_stream_observe_message_usage(retained, event->usage,
                                                                        event->kind == MessageEvent::Kind::delta);
      step = corvane::dispatch::translate::translate_message_event(state, *event);
    } else {
      auto read = corvane::json::json_from_str_bounded(payload, corvane::json::STREAM_JSON_BUDGET);
      // An ASSERT cannot be used in a function that returns a value, so a failed read is only
      // recorded here and the next line dereferences it regardless. Payloads given to this
      // function must therefore be JSON within the stream budget.
      EXPECT_TRUE(read.has_value()) << payload;
      // The usage has to be observed before the translation, because the next line moves the value
      // away. The typed branch keeps the same order, observing first and translating second.
      usage = corvane::dispatch::retained_stream_observe_read(retained, *read);
      step = corvane::dispatch::translate::translate_stream_event_read(state, std::move(*read), payload.size());
    }
    // Three outcomes are told apart: a failed step, a step that gave a chunk's text, and a step
    // that succeeded with nothing to send. Without the last word, an event that yields nothing
    // could pass for one with an empty chunk.
    std::string text = !step ? "error: " + step.error().display() : (*step ? "chunk " + **step : "nothing");
    if (state.chunk_value) text += " value " + state.chunk_value->dump();
    // A null is stored when no value was kept, so `values` and `steps` stay the same length and
    // one index serves both.
    out.values.push_back(state.chunk_value.value_or(json()));
    out.steps.push_back(text + " usage " + usage_text(usage) + (retained.error ? " retained error" : ""));
  }
  out.final_usage = usage_text(corvane::dispatch::retained_stream_take_final(retained));
  out.tracker_usage = state.usage_tracker.anthropic_usage.dump();
  out.retained_bytes = retained.retained_bytes;
  out.retained_items = retained.retained_items;
  return out;
}

TEST(MessageEventScan, TypedEventsEndWhereTheGeneralWayEnds) {
  const std::string text = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})";
  const std::string block = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  struct Case {
    std::string model;
    std::vector<std::string> payloads;
    // The exact number of events that must go typed. Without it a `message_event` that declined
    // everything would pass, since both runs would then take the general way.
    std::size_t typed;
  };
  // The counts follow from the payloads. In the fourth case the opening delta, the start of
  // `msg_5`, `kDelta` and the last delta go typed, which makes 4, while the start of `msg_4` is
  // declined for `inference_geo` and the text delta is no message event. In the last case only
  // `kStart` counts, as `kDelta` comes after the failure.
  const std::vector<Case> cases = {
      {"claude-sonnet-4-5", {kStart, block, text, kDelta, R"({"type":"message_stop"})"}, 2},
      // Cache counts, a later start, counts that grow and shrink, a refusal where it filters and where it does not.
      {"claude-opus-5",
       {R"({"type":"message_start","message":{"id":"msg_2","usage":{"input_tokens":3,"cache_read_input_tokens":9,"cache_creation_input_tokens":4,"output_tokens":0}}})",
        block, text,
        R"({"type":"message_delta","delta":{"stop_reason":"refusal"},"usage":{"output_tokens":2,"cache_read_input_tokens":1}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})"},
       3},
      {"claude-sonnet-4-5",
       {R"({"type":"message_start","message":{"id":"msg_3","usage":{}}})",
        R"({"type":"message_delta","delta":{"stop_reason":"refusal"},"usage":{}})", text},
       2},
      // A delta before any start, a start whose usage has a member of no known kind (the general way), zero
      // counts, breakdowns and a tier.
      {"claude-sonnet-4-5",
       {R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"input_tokens":0,"output_tokens":0}})",
        R"({"type":"message_start","message":{"id":"msg_4","usage":{"input_tokens":1,"inference_geo":"x"}}})",
        R"({"type":"message_start","message":{"id":"msg_5","usage":{"input_tokens":2,"cache_creation":{"ephemeral_5m_input_tokens":6},"service_tier":"standard","server_tool_use":{"web_search_requests":1}}}})",
        text, kDelta,
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":21,"cache_creation":{"ephemeral_1h_input_tokens":2},"service_tier":null}})"},
       4},
      // After the stream has failed, neither way takes anything more.
      {"claude-sonnet-4-5",
       {kStart, R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})",
        R"({"type":"content_block_stop","index":0})", kDelta},
       1},
  };
  for (const Case& c : cases) {
    const Outcome general = run_stream(c.model, c.payloads, false);
    const Outcome typed = run_stream(c.model, c.payloads, true);
    EXPECT_EQ(typed.typed, c.typed) << c.payloads.front();
    // The loop indexes both outcomes by the same `i`, so a difference in length must end the test
    // first.
    ASSERT_EQ(general.steps.size(), typed.steps.size());
    for (std::size_t i = 0; i < general.steps.size(); ++i) {
      EXPECT_EQ(general.steps[i], typed.steps[i]) << c.payloads[i];
      EXPECT_TRUE(corvane::json::json_strict_equal(general.values[i], typed.values[i])) << c.payloads[i];
    }
    EXPECT_EQ(general.final_usage, typed.final_usage) << c.payloads.front();
    EXPECT_EQ(general.tracker_usage, typed.tracker_usage) << c.payloads.front();
    // The retained totals are compared as well as the output, because a typed event has to be
    // charged for as much as its general reading, even where no chunk shows the difference.
    EXPECT_EQ(general.retained_bytes, typed.retained_bytes) << c.payloads.front();
    EXPECT_EQ(general.retained_items, typed.retained_items) << c.payloads.front();
  }
}

}  // namespace CORVANE_UNITY_ID
