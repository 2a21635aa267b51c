// A Responses stream's closing "response.completed" event is read in one scan of its plain shape into the part
// of its value the stream's stages read. The scan must take only that shape, and the stages must end where they
// end for the whole value; the relay table in plain_delta_test compares the bytes clients get either way.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/retained_stream.hpp"
#include "dispatch/translate/completed_event.hpp"
#include "dispatch/translate/stream_translate.hpp"
#include "gateway/retention_limits.hpp"
#include "json/bounded.hpp"
#include "json/strict_equal.hpp"
#include "streaming/stream_state.hpp"
#include "stream_relay/typed_stream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::dispatch::translate::scan_completed_event;
using corvane::model::WireFormat;
using corvane::test_support::typed_stream;
using corvane::test_support::usage_text;
using nlohmann::json;

// One assistant message with a single text part, the kind of output the scan can pass over. Rows
// below change one thing in it, such as the role or the part's type, and expect it to be declined.
const std::string kItem =
    R"({"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]})";
// Both details objects are present with zero counts, so the accepted rows cover nested counts as
// well as the plain ones.
const std::string kUsage =
    R"({"input_tokens":240,"input_tokens_details":{"cached_tokens":0},"output_tokens":20,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":260})";

// The arguments are raw JSON text placed inside the response. Extra comes before the output, so
// when it is not empty it has to end with a comma. It follows the id and the status, so an id
// given there is a repeat.
std::string completed(const std::string& output = "[" + kItem + "]", const std::string& usage = kUsage,
                      const std::string& extra = R"("error":null,"incomplete_details":null,"instructions":null,"model":"gpt-5","parallel_tool_calls":true,"tool_choice":"auto","tools":[],)",
                      const std::string& status = "completed") {
  // The sequence number stands outside the response; it is accepted by the scan but is not in the
  // value it returns.
  return R"({"type":"response.completed","sequence_number":9,"response":{"id":"resp_1","object":"response","created_at":1,"status":")" +
         status + R"(",)" + extra + R"("output":)" + output + R"(,"usage":)" + usage + "}}";
}

TEST(CompletedEventScan, ReadsThePlainShapeOnlyWithWhatTheStagesRead) {
  struct Row {
    std::string payload;
    // True when the scan must return a value, false when it must leave the payload to the reader.
    bool taken;
  };
  // The accepted rows vary the status, the number of items, the order of members inside an item
  // and the other response members. The row with tools is about depth: the outer array and twenty
  // more inside it make 21 levels, which the scan must decline although the text is valid JSON.
  const std::vector<Row> rows = {
      {completed(), true},
      {completed("[]"), true},
      {completed("[" + kItem + "," + kItem + "]", R"({"input_tokens":1})", "", "incomplete"), true},
      {completed(R"([{"content":[{"text":"a\u00e9","type":"output_text","logprobs":[{"token":"a","logprob":-0.5}]}],"type":"message"}])"), true},
      {completed("[" + kItem + "]", kUsage, R"("metadata":{"k":"v"},"reasoning":{"effort":"low","summary":null},"text":{"format":{"type":"text"}},"store":true,"temperature":1.0,)"), true},
      // Left to the general way: what a stage reads in the output, other members and values, repeats, errors.
      {completed(R"([{"type":"message","role":"assistant","content":[{"type":"refusal","refusal":"no"}]}])"), false},
      {completed(R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a","refusal":"no"}]}])"), false},
      {completed(R"([{"type":"reasoning","id":"rs_1","summary":[]}])"), false},
      {completed(R"([{"type":"function_call","id":"fc_1","call_id":"c","name":"f","arguments":"{}"}])"), false},
      {completed(R"([{"type":"web_search_call","id":"ws_1","status":"completed"}])"), false},
      {completed(R"([{"type":"message","role":"user","content":[]}])"), false},
      {completed(R"([{"type":"message","content":[],"type":"message"}])"), false},
      {completed(R"([{"type":"message","content":[{"type":"output_text"}]}])"), false},
      {completed(R"([{"type":"message","content":[{"type":"output_text","text":1}]}])"), false},
      {completed(R"([{"type":"message"}])"), false},
      {completed("{}"), false},
      {completed("[" + kItem + "]", "null"), false},
      {completed("[" + kItem + "]", R"({"input_tokens":1,"input_tokens":1})"), false},
      {completed("[" + kItem + "]", R"({"input_tokens":1.5})"), false},
      {completed("[" + kItem + "]", kUsage, R"("error":{"message":"x"},)"), false},
      {completed("[" + kItem + "]", kUsage, R"("responseId":"r",)"), false},
      {completed("[" + kItem + "]", kUsage, R"("created":1,)"), false},
      {completed("[" + kItem + "]", kUsage, R"("model":"a","model":"b",)"), false},
      {completed("[" + kItem + "]", kUsage, R"("tools":[)" + std::string(20, '[') + std::string(20, ']') + "],"), false},
      {completed("[" + kItem + "]", kUsage, R"("id":"resp_2",)"), false},
      {R"({"type":"response.completed","sequence_number":9,"response":{"id":"","created_at":1,"status":"completed","output":[],"usage":{}}})", false},
      {R"({"type":"response.completed","sequence_number":9,"response":{"id":"r","created_at":1.5,"status":"completed","output":[],"usage":{}}})", false},
      {R"({"type":"response.completed","sequence_number":9,"response":{"id":"r","created_at":1,"output":[],"usage":{}}})", false},
      {R"({"type":"response.completed","sequence_number":9,"response":{"id":"r","created_at":1,"status":"completed","usage":{}}})", false},
      {R"({"type":"response.completed","response":{"id":"r","created_at":1,"status":"completed","output":[],"usage":{}},"error":null})", false},
      {R"({"type":"response.completed","response":{"id":"r","created_at":1,"status":"completed","output":[],"usage":{}},"message":{}})", false},
      {R"({"type":"response.incomplete","response":{"id":"r","created_at":1,"status":"incomplete","output":[],"usage":{}}})", false},
      {completed() + " {}", false},
      {completed().substr(0, completed().size() - 1), false},
  };
  for (const Row& row : rows) {
    const auto scanned = scan_completed_event(row.payload);
    // Stops the test on a mismatch, since the rest of the loop reads the scanned value.
    ASSERT_EQ(scanned.has_value(), row.taken) << row.payload;
    if (!scanned) continue;
    // The members the stages read, as the reader gives them.
    const auto read = corvane::json::json_from_str_bounded(row.payload, corvane::json::STREAM_JSON_BUDGET);
    ASSERT_TRUE(read.has_value()) << row.payload;
    // Built member by member, so equality also proves what the scan leaves out. For completed()
    // with its defaults, the sequence number, the output, the model and the tools must all be
    // missing from the scanned value.
    json expected = json::object();
    expected["type"] = (*read)["type"];
    // These four are present in the rows marked as taken, which the lookup in a constant value
    // requires. The first assignment turns the empty response into an object.
    for (const char* name : {"id", "created_at", "status", "usage"}) {
      expected["response"][name] = (*read)["response"][name];
    }
    // Strict, so a count or a creation time must keep the number kind the reader gave it.
    EXPECT_TRUE(corvane::json::json_strict_equal(*scanned, expected)) << row.payload;
  }
}

// Hides ids drawn for a stream, so that the texts of two separate streams can be compared.
std::string stable(std::string text) { return corvane::test_support::stable_text(std::move(text)); }

// The same for every text in a value, its numbers kept as they are.
json stable(json value) {
  // The string overload is chosen here, so this does not call itself again.
  if (value.is_string()) return stable(value.get<std::string>());
  if (!value.is_structured()) return value;
  // Goes down through arrays and objects alike. Iterating over an object gives its values, so
  // member names stay as they are.
  for (auto& member : value) member = stable(std::move(member));
  return value;
}

// What a stream's stages make of a sequence of payloads, the closing event read in part where it can be, or read
// whole.
struct Outcome {
  std::vector<std::string> steps;
  // Kept with drawn ids already made fixed, so two runs can be compared directly.
  std::vector<json> values;
  std::string final_usage;
  std::uint64_t retained_bytes = 0;
  std::uint64_t retained_items = 0;
  // Payloads that completed_event read in part; 0 for a run that reads everything whole.
  std::size_t taken = 0;
};

// Runs the payloads in order through one fresh stream. The two ways differ only in how a payload
// becomes a value; after that both use the same observe and translate calls, so a difference in
// the outcome comes from the members left out.
Outcome run_stream(const std::vector<std::string>& payloads, bool partial) {
  auto stream = typed_stream("openai", "gpt-5", WireFormat::openai_responses);
  corvane::streaming::StreamState& state = stream.state;
  auto& retained = stream.retained;
  Outcome out;
  for (const std::string& payload : payloads) {
    std::optional<json> read;
    // Asked for every payload of a partial run, not just the closing one; it returns nothing for
    // the others, and they are read whole.
    if (partial) read = corvane::dispatch::translate::completed_event(state, payload);
    if (read) {
      ++out.taken;
    } else {
      // The payloads here are all JSON, with no end marker, so a failed read is a mistake in the
      // test's own text.
      auto whole = corvane::json::json_from_str_bounded(payload, corvane::json::STREAM_JSON_BUDGET);
      EXPECT_TRUE(whole.has_value()) << payload;
      read = std::move(*whole);
    }
    // Comes before the translation, which takes the value by move.
    const auto usage = corvane::dispatch::retained_stream_observe_read(retained, *read);
    // The length is that of the full payload even when the value is a part of it, so both runs
    // report the same size for the same event.
    const auto step = corvane::dispatch::translate::translate_stream_event_read(state, std::move(*read), payload.size());
    // Keeps an error, a chunk and a success without a chunk apart in the text.
    std::string text = !step ? "error: " + step.error().display() : (*step ? "chunk " + **step : "nothing");
    if (state.chunk_value) text += " value " + state.chunk_value->dump();
    // Null when the step left no value, so index i still means payload i.
    out.values.push_back(stable(state.chunk_value.value_or(json())));
    out.steps.push_back(stable(text + " usage " + usage_text(usage) + (retained.error ? " retained error" : "")));
  }
  // Taken after the last payload, and before the counters are copied in both runs.
  out.final_usage = usage_text(corvane::dispatch::retained_stream_take_final(retained));
  out.retained_bytes = retained.retained_bytes;
  out.retained_items = retained.retained_items;
  return out;
}

TEST(CompletedEventScan, StagesEndWhereTheWholeValueTakesThem) {
  // Gives the stream its id, model and creation time before any text. Its usage is null, so the
  // counts come with the closing event.
  const std::string created =
      R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","created_at":1,"status":"in_progress","model":"gpt-5","output":[],"usage":null}})";
  const std::string text =
      R"({"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hello","logprobs":[]})";
  // Streams a refusal ahead of a closing event whose own output is empty; a refusal inside the
  // output would make the scan decline it.
  const std::string refusal =
      R"({"type":"response.refusal.delta","sequence_number":5,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"no"})";
  struct Case {
    std::vector<std::string> payloads;
    // Expected count for the partial run. It catches a scan that declines too much, which equal
    // outcomes would not show.
    std::size_t taken;
  };
  // The case with a refusal holds two closing events but expects 1: the scan by itself accepts
  // completed(), while completed_event also takes the stream's state into account.
  // 18446744073709551615 is the largest unsigned 64-bit number, so it shows that creation time and
  // counts survive without turning into another kind. Where 0 is expected both runs read
  // everything whole, and the count is the point of the case.
  const std::vector<Case> cases = {
      {{created, text, completed()}, 1},
      {{created, text, completed("[" + kItem + "]", R"({"input_tokens":3,"output_tokens":2})", "", "incomplete")}, 1},
      // A refusal streamed before, with cached tokens; a second closing event after the first.
      {{created, refusal, completed("[]", R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":1,"total_tokens":11})"),
        completed()},
       1},
      // No answer opened, and a usage without counts.
      {{completed("[]", "{}")}, 1},
      // A call streamed before a closing event whose output leaves it out: the closing chunk carries it.
      {{created,
        R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup","arguments":""}})",
        R"({"type":"response.function_call_arguments.delta","sequence_number":2,"item_id":"fc_1","output_index":0,"delta":"{\"q\":1}"})",
        completed("[]")},
       1},
      // Details of several counts, counts at the edge of their kind, an escaped identity and an incomplete answer.
      {{created, text,
        R"({"type":"response.completed","sequence_number":9,"response":{"id":"resp_\u00e9\"1","object":"response","created_at":18446744073709551615,"status":"incomplete","output":[],"usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":2,"text_tokens":3},"output_tokens":18446744073709551615,"output_tokens_details":{"reasoning_tokens":4},"total_tokens":0}}})"},
       1},
      // Left to the general way by the scan: a reasoning item, a usage of another kind.
      {{created, text, completed(R"([{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"t"}]}])")}, 0},
      {{created, text, completed("[" + kItem + "]", R"({"input_tokens":-1,"output_tokens":2.5})")}, 0},
  };
  for (const Case& c : cases) {
    // A stream of its own for each run, so nothing retained by one can reach the other.
    const Outcome whole = run_stream(c.payloads, false);
    const Outcome partial = run_stream(c.payloads, true);
    // Labelled with the last payload because one case has just a single payload.
    EXPECT_EQ(partial.taken, c.taken) << c.payloads.back();
    // Guards the shared index in the loop below.
    ASSERT_EQ(whole.steps.size(), partial.steps.size());
    for (std::size_t i = 0; i < whole.steps.size(); ++i) {
      EXPECT_EQ(whole.steps[i], partial.steps[i]) << c.payloads[i];
      // Needs no check for drawn ids first, as run_stream has already made them fixed in the
      // values.
      EXPECT_TRUE(corvane::json::json_strict_equal(whole.values[i], partial.values[i])) << c.payloads[i];
    }
    EXPECT_EQ(whole.final_usage, partial.final_usage) << c.payloads.back();
    // The output left out of the part must not change what the retained stream is charged for.
    EXPECT_EQ(whole.retained_bytes, partial.retained_bytes) << c.payloads.back();
    EXPECT_EQ(whole.retained_items, partial.retained_items) << c.payloads.back();
  }
}

// The part of a closing event the scan keeps is translated on its own; any other value near that shape goes the
// general way. Either way the step, the chunk and the state end as they end for the value with a member no stage
// reads added (which always goes the general way).
TEST(CompletedEventScan, ThePartKeptTranslatesAsTheWholeEvent) {
  // This piece and the two after it end with a comma and the usage does not, so the usage has to
  // be written last in each response.
  const std::string id = R"("id":"resp_1",)";
  const std::string created = R"("created_at":7,)";
  const std::string status = R"("status":"completed",)";
  const std::string usage = R"("usage":{"input_tokens":3,"output_tokens_details":{"reasoning_tokens":1},"total_tokens":4})";
  // The first four have just the members the scan keeps, with known and unknown statuses and an
  // empty usage. The rest step outside that in one place, for example a usage of another kind, a
  // null status, a negative creation time, an empty id, or an error or output added. Two string
  // literals cannot be joined with a plus, hence the explicit string in some rows.
  const std::vector<std::string> responses = {
      "{" + id + created + status + usage + "}",
      "{" + id + created + R"("status":"incomplete",)" + usage + "}",
      "{" + id + created + R"("status":"failed",)" + usage + "}",
      "{" + id + created + status + R"("usage":{})" + "}",
      "{" + id + created + status + R"("usage":{"input_tokens":1.0,"output_tokens":-2})" + "}",
      "{" + id + created + status + R"("usage":{"input_tokens":"3"})" + "}",
      "{" + id + created + status + R"("usage":{"input_tokens_details":{"cached_tokens":{"x":1}}})" + "}",
      "{" + id + created + status + R"("usage":null)" + "}",
      "{" + id + created + R"("status":null,)" + usage + "}",
      "{" + id + R"("created_at":-7,)" + status + usage + "}",
      "{" + id + R"("created_at":"7",)" + status + usage + "}",
      std::string("{") + R"("id":"",)" + created + status + usage + "}",
      std::string("{") + R"("id":7,)" + created + status + usage + "}",
      std::string("{") + R"("responseId":"r",)" + created + status + usage + "}",
      "{" + id + R"("created":7,)" + status + usage + "}",
      "{" + id + created + status + R"("error":{"message":"x"},)" + usage + "}",
      "{" + id + created + status + R"("output":[{"type":"web_search_call","id":"ws_1","status":"completed"}],)" + usage + "}",
  };
  for (const std::string& response : responses) {
    // Parsed directly, without the scan, so shapes the scan would decline can also be handed to
    // the translation.
    const json part = json::parse(R"({"type":"response.completed","response":)" + response + "}");
    json whole = part;
    // The added member that makes the copy differ from the part; the response inside is the same
    // in both.
    whole["sequence_number"] = 9;
    // Two streams set up alike, because a closing event changes the state and the second
    // translation must not see the effects of the first.
    auto part_stream = typed_stream("openai", "gpt-5", WireFormat::openai_responses);
    auto whole_stream = typed_stream("openai", "gpt-5", WireFormat::openai_responses);
    // Opens the answer on both streams with the same text and the same size, so they stand equal
    // before the closing event and there is a choice for it to finish.
    for (auto* stream : {&part_stream, &whole_stream}) {
      const auto opened = corvane::dispatch::translate::translate_stream_event_read(
          stream->state, json::parse(R"({"type":"response.output_text.delta","delta":"Hi"})"), 48);
      ASSERT_TRUE(opened.has_value());
    }
    // The sizes passed differ by 20, the length of the added sequence number with its comma, as 40
    // and 60 on top of the response. The budgets compared at the end must come out equal all the
    // same.
    const auto part_step =
        corvane::dispatch::translate::translate_stream_event_read(part_stream.state, part, response.size() + 40);
    const auto whole_step =
        corvane::dispatch::translate::translate_stream_event_read(whole_stream.state, whole, response.size() + 60);
    // Both must succeed or both must fail; the lines below read either the two errors or the two
    // steps.
    ASSERT_EQ(part_step.has_value(), whole_step.has_value()) << response;
    if (!part_step) {
      EXPECT_EQ(part_step.error().display(), whole_step.error().display()) << response;
      // After an error there is no step to read, so the states are not compared for that response.
      continue;
    }
    // Compares the chunk texts as they are, including the case where neither step has one.
    EXPECT_EQ(*part_step, *whole_step) << response;
    // Presence is settled first, since the next check reads both values.
    ASSERT_EQ(part_stream.state.chunk_value.has_value(), whole_stream.state.chunk_value.has_value()) << response;
    if (part_stream.state.chunk_value) {
      // The texts could match while a number in the value has another kind, so the values are
      // compared on their own; both are printed when they differ.
      EXPECT_TRUE(corvane::json::json_strict_equal(*part_stream.state.chunk_value, *whole_stream.state.chunk_value))
          << response << "\n" << part_stream.state.chunk_value->dump() << "\n" << whole_stream.state.chunk_value->dump();
    }
    // From here on the state left behind is compared, because an equal chunk does not show whether
    // later events would be treated the same.
    EXPECT_EQ(part_stream.state.terminal_seen, whole_stream.state.terminal_seen) << response;
    EXPECT_EQ(part_stream.state.finish_seen, whole_stream.state.finish_seen) << response;
    EXPECT_EQ(part_stream.state.open_choices, whole_stream.state.open_choices) << response;
    EXPECT_EQ(part_stream.state.seen_choices, whole_stream.state.seen_choices) << response;
    // The part must count as an event in the assembler just as the whole does, and complete the
    // same choices.
    EXPECT_EQ(part_stream.state.assembler.event_count, whole_stream.state.assembler.event_count) << response;
    EXPECT_EQ(part_stream.state.assembler.completed_choices, whole_stream.state.assembler.completed_choices)
        << response;
    // Both measures are compared, as equal bytes could still hide a different number of items.
    EXPECT_EQ(part_stream.state.budget->used().bytes, whole_stream.state.budget->used().bytes) << response;
    EXPECT_EQ(part_stream.state.budget->used().items, whole_stream.state.budget->used().items) << response;
  }
}

}  // namespace CORVANE_UNITY_ID
