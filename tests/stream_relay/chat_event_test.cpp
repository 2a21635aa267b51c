// A Chat Completions stream's finish and usage chunks are read in one scan of their plain shape and taken typed.
// The scan must take only that shape and give the value the reader gives, and each stage that takes the typed
// event must end where the general way ends for the event's text; the relay table in plain_delta_test compares
// the bytes clients get either way.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/retained_stream.hpp"
#include "dispatch/translate/chat_event.hpp"
#include "dispatch/translate/stream_translate.hpp"
#include "gateway/retention_limits.hpp"
#include "json/bounded.hpp"
#include "json/strict_equal.hpp"
#include "streaming/stream_state.hpp"
#include "stream_relay/typed_stream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::dispatch::translate::ChatEvent;
using corvane::dispatch::translate::scan_chat_event;
using corvane::model::WireFormat;
using corvane::test_support::typed_stream;
using corvane::test_support::usage_text;
using nlohmann::json;

// Left open after a trailing comma so that a test can append the members that vary. The id and the
// model are already in it, so a tail that names one of them again makes a repeated member, which
// the scan must decline.
const std::string kHead = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765700000,"model":"m",)";

// Puts the given text into the choices array as it stands, so two choices joined by a comma make
// an array of two. The tail lands after the array but still inside the chunk's object, so a tail
// that is not empty has to begin with its own comma.
std::string finish(const std::string& choice, const std::string& tail = "") {
  return kHead + R"("choices":[)" + choice + "]" + tail + "}";
}

// The empty choices array beside a usage is what makes this a usage chunk to the scan. As in
// finish(), the tail is inside the outer object and brings its own comma.
std::string usage_chunk(const std::string& usage, const std::string& tail = "") {
  return kHead + R"("choices":[],"usage":)" + usage + tail + "}";
}

// The null logprobs is part of the accepted shape; a row below puts an object there and expects
// the chunk to be declined.
const std::string kStop = R"({"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"})";
// Plain unsigned whole numbers; rows below swap in 1.0, -1 and null, and those must go the general
// way.
const std::string kUsage = R"({"prompt_tokens":12,"completion_tokens":3,"total_tokens":15})";

TEST(ChatEventScan, ReadsThePlainShapeOnlyAsTheReaderReadsIt) {
  struct Row {
    std::string payload;
    // Empty means the scan must return nothing for this payload.
    std::optional<ChatEvent::Kind> kind;
    // Compared for finish rows alone; usage rows leave it at 0.
    std::uint64_t choice = 0;
  };
  // The accepted rows show what may vary: space around the object, the order of members, an escape
  // in the id, index 2 instead of 0, nulls for object and model. Two declined rows sit on limits:
  // 18446744073709551616 is one more than an unsigned 64-bit number can hold, and the usage with
  // members a to q has seventeen of them.
  const std::vector<Row> rows = {
      {finish(kStop), ChatEvent::Kind::finish, 0},
      {usage_chunk(kUsage), ChatEvent::Kind::usage},
      {R"( {"choices":[{"finish_reason":"length","delta":{},"index":2}],"created":0,"id":"c\u00e9","system_fingerprint":null,"service_tier":"default","obfuscation":"x"} )",
       ChatEvent::Kind::finish, 2},
      {R"({"id":"c","created":17,"object":null,"model":null,"choices":[],"usage":{"prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":4,"audio_tokens":0},"completion_tokens_details":{}}})",
       ChatEvent::Kind::usage},
      // Left to the general way: other shapes and values, repeats, errors, what follows the event.
      {finish(R"({"index":0,"delta":{"content":""},"finish_reason":"stop"})"), std::nullopt},
      {finish(R"({"index":0,"delta":{"role":"assistant"},"finish_reason":"stop"})"), std::nullopt},
      {finish(R"({"index":0,"delta":{},"finish_reason":null})"), std::nullopt},
      {finish(R"({"index":0,"delta":{},"finish_reason":1})"), std::nullopt},
      {finish(R"({"index":0,"finish_reason":"stop"})"), std::nullopt},
      {finish(R"({"delta":{},"finish_reason":"stop"})"), std::nullopt},
      {finish(R"({"index":-1,"delta":{},"finish_reason":"stop"})"), std::nullopt},
      {finish(R"({"index":"0","delta":{},"finish_reason":"stop"})"), std::nullopt},
      {finish(R"({"index":0,"delta":[],"finish_reason":"stop"})"), std::nullopt},
      {finish(R"({"index":0,"delta":{},"logprobs":{"content":[]},"finish_reason":"stop"})"), std::nullopt},
      {finish(R"({"index":0,"delta":{},"finish_reason":"stop","stop_reason":null})"), std::nullopt},
      {finish(R"({"index":0,"index":0,"delta":{},"finish_reason":"stop"})"), std::nullopt},
      {finish(R"({"index":0,"delta":{},"finish_reason":"stop","finish_reason":"length"})"), std::nullopt},
      {finish(kStop + "," + kStop), std::nullopt},
      {finish(kStop, R"(,"usage":null)"), std::nullopt},
      {finish(kStop, R"(,"usage":)" + kUsage), std::nullopt},
      {finish(kStop, R"(,"error":null)"), std::nullopt},
      {finish(kStop, R"(,"type":"x")"), std::nullopt},
      {finish(kStop, R"(,"id":"c")"), std::nullopt},
      {finish(kStop, R"(,"model":"n")"), std::nullopt},
      {finish(kStop, R"(,"x_extra":1)"), std::nullopt},
      {R"({"object":"chat.completion.chunk","created":1,"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", std::nullopt},
      {R"({"id":"","created":1,"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", std::nullopt},
      {R"({"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", std::nullopt},
      {R"({"id":"c","created":1.5e9,"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", std::nullopt},
      {R"({"id":"c","created":-1,"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", std::nullopt},
      {R"({"id":"c","created":"1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", std::nullopt},
      {R"({"id":"c","created":1,"model":1,"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", std::nullopt},
      {usage_chunk(kUsage, R"(,"x":1)"), std::nullopt},
      {kHead + R"("choices":[]})", std::nullopt},
      {kHead + R"("usage":)" + kUsage + "}", std::nullopt},
      {usage_chunk("null"), std::nullopt},
      {usage_chunk(R"({"prompt_tokens":1,"prompt_tokens":2})"), std::nullopt},
      {usage_chunk(R"({"prompt_tokens":1.0})"), std::nullopt},
      {usage_chunk(R"({"prompt_tokens":-1})"), std::nullopt},
      {usage_chunk(R"({"prompt_tokens":18446744073709551616})"), std::nullopt},
      {usage_chunk(R"({"cost":0.5,"prompt_tokens":1})"), std::nullopt},
      {usage_chunk(R"({"prompt_tokens_details":{"cached_tokens":{}}})"), std::nullopt},
      {usage_chunk(R"({"prompt_tokens_details":{"a":1,"a":1}})"), std::nullopt},
      {usage_chunk(R"({"prompt_tokens_details":null})"), std::nullopt},
      {usage_chunk(R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"j":0,"k":0,"l":0,"m":0,"n":0,"o":0,"p":0,"q":0})"),
       std::nullopt},
      {usage_chunk(kUsage) + " {}", std::nullopt},
      {usage_chunk(kUsage).substr(1), std::nullopt},
      {usage_chunk(kUsage).substr(0, usage_chunk(kUsage).size() - 1), std::nullopt},
      {"[DONE]", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto scanned = scan_chat_event(row.payload);
    // An assertion rather than an expectation, because the lines below read both the scanned event
    // and the row's kind, and that needs the two to be present together.
    ASSERT_EQ(scanned.has_value(), row.kind.has_value()) << row.payload;
    if (!scanned) continue;
    EXPECT_EQ(scanned->kind, *row.kind) << row.payload;
    if (scanned->kind == ChatEvent::Kind::finish) {
      // A usage event concerns no single choice, so its number is left out of the check.
      EXPECT_EQ(scanned->choice, row.choice) << row.payload;
    }
    // The reader's value is the reference, so a row needs no hand-written expected value. It also
    // proves that an accepted payload is one the reader takes within the stream budget.
    const auto read = corvane::json::json_from_str_bounded(row.payload, corvane::json::STREAM_JSON_BUDGET);
    ASSERT_TRUE(read.has_value()) << row.payload;
    // Strict equality matters for the numbers: nlohmann's own comparison holds 1 and 1.0 to be
    // equal, which would hide a change of kind.
    EXPECT_TRUE(corvane::json::json_strict_equal(scanned->value, *read)) << row.payload;
  }
}

// The text with the ids drawn for each stream (the stream's own, and the call ids made of it) made fixed.
std::string stable(std::string text) {
  // Static, so the patterns are compiled once and reused for the steps of later streams.
  static const std::regex kUuids(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  // The word boundary lets the two lengths work together: on 64 digits the 32-digit branch matches
  // first, fails the boundary because a digit follows, and the 64-digit branch is tried. A fixed
  // id such as call_1 is left as it is, so a difference in it still shows.
  static const std::regex kHex(R"(_([0-9a-f]{32}|[0-9a-f]{64})\b)");
  return std::regex_replace(std::regex_replace(text, kUuids, "U"), kHex, "_H");
}

// What a stream's stages make of a sequence of payloads, each taken typed where it can be, or each read whole.
struct Outcome {
  // Entry i of steps and of values belongs to payload i, which the comparison of two runs relies
  // on.
  std::vector<std::string> steps;  // each step's text, kept value and reported usage
  std::vector<json> values;        // each step's kept value, number kinds and all
  std::string final_usage;
  std::uint64_t retained_bytes = 0;
  std::uint64_t retained_items = 0;
  std::uint64_t state_bytes = 0;
  // Stays 0 in a general run. It is checked against a number in the case, since equal outcomes
  // alone would also result if no event were taken typed.
  std::size_t typed = 0;
};

// Sends the payloads in order through one fresh stream, so what an earlier payload left in the
// state and the retained part bears on the later ones. For each payload the retained stream
// observes first and the translation follows.
Outcome run_stream(const std::vector<std::string>& payloads, bool typed) {
  auto stream = typed_stream("vllm", "m", WireFormat::openai_chat);
  corvane::streaming::StreamState& state = stream.state;
  auto& retained = stream.retained;
  Outcome out;
  for (const std::string& payload : payloads) {
    // Declared inside the loop so that a usage reported for one payload does not carry over to the
    // next; for [DONE] it stays empty.
    std::optional<corvane::usage::CanonicalUsage> usage;
    corvane::streaming::TranslationStep step;
    // The end marker is not JSON, so it must be caught before the reader sees it and goes to the
    // calls that take text.
    if (payload == "[DONE]") {
      auto observed = corvane::dispatch::retained_stream_observe(retained, payload);
      EXPECT_TRUE(observed.has_value());
      step = corvane::dispatch::translate::translate_stream_event(state, payload);
    } else if (auto event = typed ? corvane::dispatch::translate::chat_event(state, payload) : std::nullopt) {
      ++out.typed;
      // Must come before the translation, which is given the event by move; the choice and the
      // usage are read from it here.
      usage = event->kind == ChatEvent::Kind::finish
                  ? corvane::dispatch::retained_stream_observe_chat_finish(retained, event->choice)
                  : corvane::dispatch::retained_stream_observe_chat_usage(retained, event->value["usage"]);
      step = corvane::dispatch::translate::translate_chat_event(state, std::move(*event));
    } else {
      // Reached in a general run, and in a typed run when chat_event declines the payload.
      auto read = corvane::json::json_from_str_bounded(payload, corvane::json::STREAM_JSON_BUDGET);
      EXPECT_TRUE(read.has_value()) << payload;
      usage = corvane::dispatch::retained_stream_observe_read(retained, *read);
      // The length is passed beside the value because a parsed value no longer tells how long its
      // text was.
      step = corvane::dispatch::translate::translate_stream_event_read(state, std::move(*read), payload.size());
    }
    // A step has three ends that must stay distinct: an error, success with a chunk, and success
    // with nothing to send.
    std::string text = !step ? "error: " + step.error().display() : (*step ? "chunk " + **step : "nothing");
    if (state.chunk_value) text += " value " + state.chunk_value->dump();
    // A null stands in when the step left no value, which keeps this list in line with the
    // payloads.
    out.values.push_back(state.chunk_value.value_or(json()));
    out.steps.push_back(stable(text + " usage " + usage_text(usage) + (retained.error ? " retained error" : "")));
  }
  // Taken once after the last payload and before the counters are read, in the same order for both
  // runs.
  out.final_usage = usage_text(corvane::dispatch::retained_stream_take_final(retained));
  out.retained_bytes = retained.retained_bytes;
  out.retained_items = retained.retained_items;
  out.state_bytes = state.usage_tracker.retained_bytes;
  return out;
}

TEST(ChatEventScan, TypedEventsEndWhereTheGeneralWayEnds) {
  // The helper only wraps the choice; with a null finish_reason and content in the delta this
  // chunk goes the general way in both runs.
  const std::string role = finish(R"({"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null})");
  const std::string text = finish(R"({"index":0,"delta":{"content":"Hi"},"logprobs":null,"finish_reason":null})");
  const std::string second = finish(R"({"index":1,"delta":{"content":"Yo"},"finish_reason":null})");
  const std::string tool =
      finish(R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":null})");
  // The fractional cost keeps this usage out of the scan, so a case can mix a general usage with
  // typed ones.
  const std::string with_cost =
      usage_chunk(R"({"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"cost":0.25})");
  struct Case {
    std::vector<std::string> payloads;
    // How many payloads the typed run must take typed. In the first case that is 2, the finish and
    // the usage; the role, the text and [DONE] go the other ways.
    std::size_t typed;
  };
  // The second case has nine payloads: three usages and three finishes make its 6, leaving the
  // role, the text and [DONE]. In the last case the finish and the usage after [DONE] are plain in
  // shape yet not counted, as chat_event also looks at the stream's state.
  const std::vector<Case> cases = {
      {{role, text, finish(kStop), usage_chunk(kUsage), "[DONE]"}, 2},
      // The usage first, cached tokens, a usage again, a finish again, and a choice finished without being seen.
      {{role, usage_chunk(R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"), text,
        finish(R"({"index":0,"delta":{},"finish_reason":"length"})"),
        usage_chunk(R"({"prompt_tokens":12,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens":3,"completion_tokens_details":{"reasoning_tokens":1},"total_tokens":15})"),
        finish(kStop), finish(R"({"index":3,"delta":{},"finish_reason":"stop"})"), usage_chunk(kUsage), "[DONE]"},
       6},
      // Two choices, one finished before the other; a provider's charge kept (general) and then a usage without.
      {{text, second, finish(kStop), usage_chunk(kUsage), finish(R"({"index":1,"delta":{},"finish_reason":"stop"})"),
        with_cost, usage_chunk(kUsage), "[DONE]"},
       4},
      // A tool call the finish completes.
      {{role, tool, finish(R"({"index":0,"delta":{},"finish_reason":"tool_calls"})"), usage_chunk(kUsage), "[DONE]"}, 2},
      // A finish before anything, and after the end.
      {{finish(kStop), "[DONE]", finish(kStop), usage_chunk(kUsage)}, 1},
  };
  for (const Case& c : cases) {
    const Outcome general = run_stream(c.payloads, false);
    const Outcome typed = run_stream(c.payloads, true);
    EXPECT_EQ(typed.typed, c.typed) << c.payloads[1];
    // Guards the indexing below, which uses one index for both runs.
    ASSERT_EQ(general.steps.size(), typed.steps.size());
    for (std::size_t i = 0; i < general.steps.size(); ++i) {
      EXPECT_EQ(general.steps[i], typed.steps[i]) << c.payloads[i];
      // Number kinds and all, where no id drawn for the stream is in the value.
      if (general.values[i].dump() == typed.values[i].dump()) {
        // Equal dumps do not settle the kind, since a signed and an unsigned 15 are written alike.
        // Where drawn ids make the dumps differ, the comparison of the steps above still covers
        // the value, with its ids made fixed.
        EXPECT_TRUE(corvane::json::json_strict_equal(general.values[i], typed.values[i])) << c.payloads[i];
      }
    }
    EXPECT_EQ(general.final_usage, typed.final_usage) << c.payloads[1];
    // The typed way hands over a choice number or a usage instead of the whole value, and must
    // still be charged the same bytes and items.
    EXPECT_EQ(general.retained_bytes, typed.retained_bytes) << c.payloads[1];
    EXPECT_EQ(general.retained_items, typed.retained_items) << c.payloads[1];
    EXPECT_EQ(general.state_bytes, typed.state_bytes) << c.payloads[1];
  }
}

}  // namespace CORVANE_UNITY_ID
