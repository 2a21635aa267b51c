// A Responses stream's closing event that says why the answer was cut short (its content filter, say) is read the
// general way, which keeps that reason; the one-scan reader of the plain closing event leaves such events alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/translate/completed_event.hpp"
#include "dispatch/translate/stream_translate.hpp"
#include "json/bounded.hpp"
#include "streaming/stream_state.hpp"
#include "stream_relay/typed_stream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::model::WireFormat;
using nlohmann::json;

std::string closing(const std::string& type, const std::string& status, const std::string& details) {
  return R"({"type":")" + type + R"(","sequence_number":9,"response":{"id":"resp_1","object":"response","created_at":1,"status":")" +
         status + R"(","incomplete_details":)" + details +
         R"(,"output":[],"usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}}})";
}

// The finish reason of the chunk the stream's translation makes of `payload`, read the way the relay reads it.
std::string finish_of(const std::string& payload) {
  auto stream = corvane::test_support::typed_stream("openai", "gpt-5", WireFormat::openai_responses);
  std::optional<json> read = corvane::dispatch::translate::completed_event(stream.state, payload);
  if (!read) read = *corvane::json::json_from_str_bounded(payload, corvane::json::STREAM_JSON_BUDGET);
  const auto step = corvane::dispatch::translate::translate_stream_event_read(stream.state, std::move(*read), payload.size());
  if (!step) return "error: " + step.error().display();
  // The chunk comes as its value when the translation kept one, else as its text.
  const json chunk = stream.state.chunk_value ? *stream.state.chunk_value : *step ? json::parse(**step) : json();
  return chunk.value("/choices/0/finish_reason"_json_pointer, json()).dump();
}

TEST(CompletedEventReason, TheFilterIsKeptAndTheLengthStays) {
  struct Row {
    std::string payload;
    bool scanned;
    std::string finish;
  };
  const std::vector<Row> rows = {
      {closing("response.completed", "completed", "null"), true, R"("stop")"},
      {closing("response.completed", "incomplete", "null"), true, R"("length")"},
      {closing("response.completed", "incomplete", R"({"reason":"content_filter"})"), false, R"("content_filter")"},
      {closing("response.completed", "incomplete", R"({"reason":"max_output_tokens"})"), false, R"("length")"},
      {closing("response.incomplete", "incomplete", R"({"reason":"content_filter"})"), false, R"("content_filter")"},
      {closing("response.incomplete", "incomplete", R"({"reason":"max_output_tokens"})"), false, R"("length")"},
      {closing("response.incomplete", "incomplete", R"({"reason":"Content_filter"})"), false, R"("length")"},
      {closing("response.incomplete", "incomplete", R"({"reason":1})"), false, R"("length")"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(corvane::dispatch::translate::scan_completed_event(row.payload).has_value(), row.scanned) << row.payload;
    EXPECT_EQ(finish_of(row.payload), row.finish) << row.payload;
  }
}

}  // namespace CORVANE_UNITY_ID
