/*
 * Checks how xAI's Responses-style answers become chat completions, both as whole answers and as
 * stream events. Whole answers go through xai_answer_to_chat directly and then through
 * XaiProvider::parse_response, to show that the provider applies the same conversion and refusals.
 * Stream events go through parse_stream_event, which yields a chunk, nothing, or an error.
 * Successful results are mostly compared as serialized text, so member names, order and absent
 * members all count, while provider refusals share one helper that checks kind, status and exact
 * message.
 */
#include "providers/xai.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "providers/provider_checks.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Json = nlohmann::json;

using provider_tests::compact;

// Six counters and no reasoning_tokens, which is left out unless positive. The view covers a whole
// string literal, so its data() is null-terminated and can serve as a C string in the usage table.
constexpr std::string_view kXaiZeroUsage =
    R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0,"uncached_input_tokens":0})";

// The message has to match exactly, and no retry delay may be set. Each check is an EXPECT, so one
// failure still reports the others.
void expect_provider_error(const GatewayError& error, std::uint16_t status, std::string_view body) {
  EXPECT_EQ(error.kind, GatewayError::Kind::ProviderError) << error.display();
  EXPECT_EQ(error.status, status) << error.display();
  EXPECT_EQ(error.text, body);
  EXPECT_FALSE(error.retry_after.has_value());
}

// The finish reason follows the content as well as the status: a completed answer gives "stop",
// with a refusal "content_filter" and with a function call "tool_calls", while an incomplete one
// gives "length" even though it holds calls. A missing id becomes an empty string, but a numeric 7
// is passed through as a number. A null error counts as no error.
TEST(XaiAnswerToChat, AnswersByteForByte) {
  struct Case {
    const char* answer;
    std::string expected;
  };
  // In the tool call rows the id comes from call_id, not from the item's own id, so "c1" is used
  // and "fc_1" is not. Arguments that are absent or not a string become "{}", while an empty
  // string stays empty.
  const std::string zero(kXaiZeroUsage);
  // An answer that carried no usage counted nothing and is given none; an empty one counts zero.
  const std::vector<Case> cases = {
      {R"({"error":null,"output":[],"status":"completed","usage":{}})",
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"role":"assistant"}}],"id":"","model":"m","object":"chat.completion","usage":)" +
           zero + "}"},
      {R"({"error":null,"output":[],"status":"completed"})",
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"role":"assistant"}}],"id":"","model":"m","object":"chat.completion"})"},
      {R"({"id":7,"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"A"},{"type":"refusal","refusal":"R"}]}]})",
       R"({"choices":[{"finish_reason":"content_filter","index":0,"message":{"content":"A","refusal":"R","role":"assistant"}}],"id":7,"model":"m","object":"chat.completion"})"},
      // An empty refusal says nothing; a custom tool call and reasoning are passed over.
      {R"({"status":"completed","output":[{"type":"reasoning","summary":[]},{"type":"custom_tool_call","call_id":"c","name":"f","input":"x"},{"type":"message","content":[{"type":"refusal","refusal":""}]}]})",
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"role":"assistant"}}],"id":"","model":"m","object":"chat.completion"})"},
      {R"({"status":"incomplete","output":[{"type":"function_call","id":"fc_1","call_id":"c1","name":"f","arguments":{"a":1}},{"type":"function_call"}]})",
       R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"},{"function":{"arguments":"{}","name":""},"id":"","type":"function"}]}}],"id":"","model":"m","object":"chat.completion"})"},
      {R"({"status":"completed","output":[{"type":"function_call","call_id":"c1","name":"f","arguments":""}]})",
       R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"","name":"f"},"id":"c1","type":"function"}]}}],"id":"","model":"m","object":"chat.completion"})"},
  };
  for (const Case& c : cases) {
    const auto chat = xai_answer_to_chat("m", Json::parse(c.answer));
    ASSERT_TRUE(chat) << c.answer << " " << chat.error().display();
    EXPECT_EQ(compact(*chat), c.expected) << c.answer;
  }
}

// Totals are derived when upstream gives none: 3 input and 5 output tokens make 8. Reasoning
// tokens are reported beside the total and not added to it, so 7 of them still leave a total of 0,
// and a count of 0 or -2 is left out. One cached token against no input gives 0 uncached tokens,
// not -1.
TEST(XaiAnswerToChat, UsageMapping) {
  struct Case {
    const char* usage;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"input_tokens":3,"output_tokens":5})",
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":5,"prompt_tokens":3,"total_tokens":8,"uncached_input_tokens":3})"},
      {R"({"output_tokens_details":{"reasoning_tokens":0}})", kXaiZeroUsage.data()},
      {R"({"output_tokens_details":{"reasoning_tokens":-2}})", kXaiZeroUsage.data()},
      {R"({"output_tokens_details":{"reasoning_tokens":7},"input_tokens_details":{"cached_tokens":1}})",
       R"({"cache_read_tokens":1,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":0,"reasoning_tokens":7,"total_tokens":0,"uncached_input_tokens":0})"},
  };
  for (const Case& c : cases) {
    // Status and output are the least an answer needs to get past the refusals, so only the usage
    // varies.
    const Json answer{{"status", "completed"}, {"output", Json::array()}, {"usage", Json::parse(c.usage)}};
    const auto chat = xai_answer_to_chat("m", answer);
    ASSERT_TRUE(chat) << chat.error().display();
    EXPECT_EQ(compact((*chat)["usage"]), c.expected) << c.usage;
  }
}

// The order of checks decides the message when several things are wrong. An error member comes
// first, and any value but null counts, so false is refused as "unknown error" and a message wins
// over a failed status. Next, the output has to be an array, so a failed answer without one gives
// 500. Only then is the status judged, and a missing one is refused like "in_progress", with 502.
TEST(XaiAnswerToChat, RefusalsInOrder) {
  struct Case {
    const char* answer;
    std::uint16_t status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {R"({"error":false,"output":[]})", 400, "unknown error"},
      {R"({"error":{"message":"T"},"status":"failed"})", 400, "T"},
      {R"({"status":"failed"})", 500, "no output in response"},
      {R"({"output":{},"status":"completed"})", 500, "no output in response"},
      {R"({"output":[],"status":"failed"})", 502, "xAI response has no supported terminal status"},
      {R"({"output":[],"status":"in_progress"})", 502, "xAI response has no supported terminal status"},
      {R"({"output":[]})", 502, "xAI response has no supported terminal status"},
  };
  for (const Case& c : cases) {
    const auto chat = xai_answer_to_chat("m", Json::parse(c.answer));
    ASSERT_FALSE(chat) << c.answer;
    expect_provider_error(chat.error(), c.status, c.body);
  }
}

TEST(XaiParseResponse, ProviderRunsTheAnswerPasses) {
  const XaiProvider provider("xk", "http://127.0.0.1:9/v1");
  const Json answer = Json::parse(
      R"({"id":"r","status":"completed","output":[{"type":"function_call","id":"fc_1","call_id":"c1","name":"f","arguments":"{}"}]})");
  const auto chat = provider.parse_response("grok-4", answer);
  ASSERT_TRUE(chat) << chat.error().display();
  // The reference points into the chat value, which has to stay alive while it is used.
  const Json& call = (*chat)["choices"][0]["message"]["tool_calls"][0];
  EXPECT_EQ(call["function"]["name"], "f");
  // Only the kind of value is checked here; the direct conversion test above pins the id itself.
  EXPECT_TRUE(call["id"].is_string());
  const auto failed = provider.parse_response("grok-4", Json::parse(R"({"output":[],"status":"failed"})"));
  ASSERT_FALSE(failed);
  expect_provider_error(failed.error(), 502, "xAI response has no supported terminal status");
}

// The closing chunk's usage differs from that of a whole answer. It has no total_tokens even when
// upstream sent 8, and it has reasoning_tokens even when the count is 0.
TEST(XaiParseStreamEvent, Chunks) {
  const XaiProvider provider("", "http://127.0.0.1:9/v1");
  struct Case {
    const char* data;
    // Empty when the event is valid but gives the client nothing to send.
    std::optional<std::string> expected;
  };
  // Events without a chunk include an empty text delta, function call argument deltas, a type that
  // is not a string, blank data and the [DONE] marker, which is recognised with whitespace around
  // it. A refusal delta without its text still yields a chunk, with a null refusal. A value of "x"
  // for reasoning_tokens is copied as it came.
  const std::vector<Case> cases = {
      {R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":3,"output_tokens":5,"total_tokens":8}}})",
       R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"m","object":"chat.completion.chunk","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":5,"prompt_tokens":3,"reasoning_tokens":0,"uncached_input_tokens":3}})"},
      {R"({"type":"response.completed","response":{"status":"incomplete","usage":{"output_tokens_details":{"reasoning_tokens":"x"}}}})",
       R"({"choices":[{"delta":{},"finish_reason":"length","index":0}],"model":"m","object":"chat.completion.chunk","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":0,"reasoning_tokens":"x","uncached_input_tokens":0}})"},
      {R"({"type":"response.completed","response":{"status":"failed","usage":{}}})",
       R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"m","object":"chat.completion.chunk","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":0,"reasoning_tokens":0,"uncached_input_tokens":0}})"},
      // No usage carried: none on the closing chunk.
      {R"({"type":"response.completed"})",
       R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"type":"response.output_text.delta","delta":"hi"})",
       R"({"choices":[{"delta":{"content":"hi"},"finish_reason":null,"index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"type":"response.output_text.delta","delta":""})", std::nullopt},
      {R"({"type":"response.refusal.delta"})",
       R"({"choices":[{"delta":{"refusal":null},"finish_reason":null,"index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"type":5})", std::nullopt},
      {R"({"type":"response.function_call_arguments.delta","delta":"{"})", std::nullopt},
      {" \n[DONE]\n ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chunk = provider.parse_stream_event("m", c.data);
    // The outer result says whether parsing succeeded and the optional inside it whether there is
    // a chunk, so this holds for the cases that expect nothing too.
    ASSERT_TRUE(chunk) << c.data << " " << chunk.error().display();
    EXPECT_EQ(*chunk, c.expected) << c.data;
  }
  // Trailing text means this is not the end marker, so the data is parsed as JSON and fails as
  // such.
  const auto bad = provider.parse_stream_event("m", "[DONE] x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, GatewayError::Kind::Json);
  // 200 nested arrays are well-formed JSON, so this is refused for its depth. The error kind is
  // Stream rather than Json, which keeps it apart from malformed data.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const auto complex = provider.parse_stream_event("m", deep);
  ASSERT_FALSE(complex);
  EXPECT_EQ(complex.error().kind, GatewayError::Kind::Stream);
  EXPECT_EQ(complex.error().text, "upstream JSON exceeds complexity limit");
}

// The status tells whose side the problem is on: asking for embeddings is a client error, 400,
// while an embeddings answer arriving from upstream is a 502.
TEST(XaiProviderRefusals, UnsupportedOperations) {
  const XaiProvider provider("xk", "http://127.0.0.1:9/v1");
  const auto embeddings = provider.embeddings_request("m", Json::object());
  ASSERT_FALSE(embeddings);
  expect_provider_error(embeddings.error(), 400, "xai has no embeddings API");
  const auto embeddings_answer = provider.embeddings_response("m", Json::object());
  ASSERT_FALSE(embeddings_answer);
  expect_provider_error(embeddings_answer.error(), 502,
                        "xai returned an embeddings response but has no embeddings wire");
  // Speech is refused even though audio bytes and a matching content type are supplied, so the
  // refusal does not depend on what upstream returned.
  const auto speech = provider.speech_response("m", Json::object(), Bytes{1, 2}, "audio/mpeg");
  ASSERT_FALSE(speech);
  expect_provider_error(speech.error(), 400, "provider does not support speech synthesis");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
