/*
 * Checks how OpenAI Responses data becomes Chat Completions data. Free functions convert usage,
 * whole answers and single stream events, and their results are compared as exact text or by value
 * and number type. OpenAiProvider builds on them: parse_response also gives tool calls gateway
 * ids, and parse_stream_event also adds reasoning, so those tests use the plain conversion as
 * their reference. The limits on JSON size and depth and the replay scopes are checked last. For a
 * stream event, an empty optional means there is nothing to send, while an error means the event
 * could not be read.
 */
#include "providers/openai_answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "providers/openai_family.hpp"
#include "reasoning/stream_normalize.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Json = nlohmann::json;

// What a usage with no counts converts to. The view covers a whole string literal, so data() ends
// in a null character, and the table below can use it as a C string.
constexpr std::string_view kZeroUsage =
    R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":0,"total_tokens":0,"uncached_input_tokens":0})";

// Comparing serialized text also catches differences in member order, number form and escaping
// that a comparison of values could miss.
std::string compact(const Json& value) { return corvane::json::to_json_string(value); }

// An answer that carried no usage is given none: `before` (up to its usage member) closed without one.
std::string without_usage(std::string_view before) {
  // Cuts the nine characters of ,"usage": and closes the object again, so {"a":1,"usage": becomes
  // {"a":1}. The argument has to end in exactly that text: nothing checks it, and a view shorter
  // than nine characters would be undefined behaviour.
  before.remove_suffix(std::string_view(R"(,"usage":)").size());
  return std::string(before) + "}";
}

// Compares the text in full, not by prefix. The checks are EXPECTs, so a wrong error shows its
// kind, status and text in one run.
void expect_provider_error(const GatewayError& error, std::uint16_t status, std::string_view body) {
  EXPECT_EQ(error.kind, GatewayError::Kind::ProviderError) << error.display();
  EXPECT_EQ(error.status, status) << error.display();
  EXPECT_EQ(error.text, body);
}

// Converts Responses token names to Chat names and adds the gateway's cache members. Reasoning
// tokens found in the output details are also copied to the top level.
TEST(OpenAiUsageToChat, MapsCountsDetailsAndCacheMembers) {
  struct Case {
    const char* usage;
    const char* expected;
  };
  // When both detail objects are present, input_tokens_details wins: 6 cached tokens rather than
  // 2, leaving 10 - 6 = 4 uncached. A missing total is summed, as with 0 + 5 = 5. Usage that is no
  // object, such as "x", converts like an empty one.
  const std::vector<Case> cases = {
      {"{}", kZeroUsage.data()},
      {R"({"input_tokens":10,"output_tokens":4,"total_tokens":14,"input_tokens_details":{"cached_tokens":6},"prompt_tokens_details":{"cached_tokens":2}})",
       R"({"cache_read_tokens":6,"cache_write_tokens":0,"completion_tokens":4,"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":6},"total_tokens":14,"uncached_input_tokens":4})"},
      {R"({"input_tokens":10,"prompt_tokens_details":{"cached_tokens":2}})",
       R"({"cache_read_tokens":2,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":2},"total_tokens":10,"uncached_input_tokens":0})"},
      {R"({"output_tokens":5,"output_tokens_details":{"audio_tokens":1}})",
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":5,"completion_tokens_details":{"audio_tokens":1},"prompt_tokens":0,"total_tokens":5,"uncached_input_tokens":0})"},
      {R"({"output_tokens_details":{"reasoning_tokens":7}})",
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"completion_tokens_details":{"reasoning_tokens":7},"prompt_tokens":0,"reasoning_tokens":7,"total_tokens":0,"uncached_input_tokens":0})"},
      // Counts copied without a type test; a total that is no count is the sum of the two counts (0 for "many").
      {R"({"input_tokens":"many","total_tokens":null})",
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":"many","total_tokens":0,"uncached_input_tokens":0})"},
      {R"("x")", kZeroUsage.data()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(openai_usage_to_chat(Json::parse(c.usage))), c.expected) << c.usage;
  }
}

// The same value with the same kinds of number throughout: a count must stay unsigned where the general way keeps
// one so.
bool same_value(const Json& a, const Json& b) {
  // nlohmann's == treats 5 as signed, unsigned or float as equal, so the type has to be compared
  // first, and at each level of nesting.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // The sizes must match before the walk below, because its loop tests only the first iterator
    // against its end.
    if (a.size() != b.size()) return false;
    // Walking both objects in step works because nlohmann's default object keeps its keys sorted:
    // equal objects list the same keys in the same order.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_value(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  // Only scalars get here, already of one type, so plain equality is exact.
  return a == b;
}

// The two stream views built directly from a usage of the common shape are what the general way builds, and every
// other shape is left to the general way.
TEST(PlainResponsesUsage, BuildsWhatTheGeneralWayBuilds) {
  // The flag plain says whether the direct path is expected to take this usage at all.
  struct Case {
    const char* usage;
    bool plain;
  };
  const std::vector<Case> cases = {
      {R"({"input_tokens":240,"input_tokens_details":{"cached_tokens":0},"output_tokens":20,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":260})", true},
      {R"({"total_tokens":8,"output_tokens":3,"input_tokens":5})", true},
      {R"({"input_tokens":5,"input_tokens_details":{"cached_tokens":9},"output_tokens":0,"total_tokens":5})", true},
      {R"({"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":7,"total_tokens":17})", true},
      {R"({"input_tokens":0,"output_tokens":0,"output_tokens_details":{"reasoning_tokens":3},"total_tokens":0})", true},
      {R"({"input_tokens":0,"output_tokens":0,"total_tokens":0})", true},
      {R"({"input_tokens":18446744073709551615,"output_tokens":1,"total_tokens":18446744073709551615})", true},
      {R"({"input\u005ftokens":2,"output_tokens":1,"total_tokens":3})", true},
      // Left to the general way.
      {R"({"input_tokens":5,"output_tokens":3})", false},
      {R"({"input_tokens":-1,"output_tokens":3,"total_tokens":2})", false},
      {R"({"input_tokens":1.5,"output_tokens":3,"total_tokens":4})", false},
      {R"({"input_tokens":"5","output_tokens":3,"total_tokens":8})", false},
      {R"({"input_tokens":5,"output_tokens":3,"total_tokens":null})", false},
      {R"({"input_tokens":5,"output_tokens":3,"total_tokens":8,"cost":0.5})", false},
      {R"({"input_tokens":5,"output_tokens":3,"total_tokens":8,"prompt_tokens_details":{"cached_tokens":1}})", false},
      {R"({"input_tokens":5,"input_tokens_details":{"cached_tokens":1,"audio_tokens":2},"output_tokens":3,"total_tokens":8})", false},
      {R"({"input_tokens":5,"input_tokens_details":{},"output_tokens":3,"total_tokens":8})", false},
      {R"({"input_tokens":5,"input_tokens_details":null,"output_tokens":3,"total_tokens":8})", false},
      {R"({"input_tokens":5,"input_tokens_details":{"cached_tokens":"1"},"output_tokens":3,"total_tokens":8})", false},
      {R"({"input_tokens":5,"output_tokens":3,"output_tokens_details":{"reasoning_tokens":-2},"total_tokens":8})", false},
      {R"({"input_tokens":5,"output_tokens":3,"output_tokens_details":{"audio_tokens":2},"total_tokens":8})", false},
      {R"({"input_tokens":5,"output_tokens":3,"total_tokens":8,"reasoning_tokens":1})", false},
      {R"({"input_tokens":5,"output_tokens":3,"total_tokens":8,"x":{"y":1},"z":"é"})", false},
      {R"({"prompt_tokens":5,"completion_tokens":3,"total_tokens":8})", false},
      {R"({})", false},
      {R"(null)", false},
      {R"([1,2,3])", false},
      {R"("x")", false},
  };
  for (const Case& c : cases) {
    const Json usage = Json::parse(c.usage);
    const auto plain = plain_responses_usage(usage);
    ASSERT_EQ(plain.has_value(), c.plain) << c.usage;
    // A usage the direct path declines has no direct view to compare; declining it was the whole
    // expectation.
    if (!plain) continue;

    Json chat = openai_usage_to_chat(usage);
    // The stream's view carries reasoning_tokens in every case, while the whole-answer conversion
    // may leave it out. The test fills it in from the output details, or with zero, before
    // comparing.
    if (!chat.contains("reasoning_tokens")) {
      const Json* details = corvane::json::object_member(usage, "output_tokens_details");
      const Json* reasoning = details != nullptr ? corvane::json::object_member(*details, "reasoning_tokens") : nullptr;
      // The zero is built as uint64_t because same_value tells signed from unsigned: a plain 0
      // would be a signed number and would not match.
      chat["reasoning_tokens"] = reasoning != nullptr ? *reasoning : Json(std::uint64_t{0});
    }
    const Json fast_chat = plain_stream_usage_to_chat(*plain);
    EXPECT_TRUE(same_value(fast_chat, chat)) << c.usage << "\n" << compact(fast_chat) << "\n" << compact(chat);

    // The general way to the canonical usage, used as the reference. The local variable usage does
    // not get in the way of the namespace, since name lookup before :: ignores variables.
    const auto canonical = usage::canonical_usage(model::WireFormat::openai_responses, usage::convert_usage(usage), false);
    ASSERT_TRUE(canonical) << c.usage;
    const usage::CanonicalUsage fast = plain_stream_usage_canonical(*plain);
    EXPECT_TRUE(same_value(fast.usage, canonical->usage))
        << c.usage << "\n" << compact(fast.usage) << "\n" << compact(canonical->usage);
    // The flags are compared as well as the JSON, since two usages with equal counts could still
    // differ in them.
    EXPECT_EQ(fast.from_answer, canonical->from_answer) << c.usage;
    EXPECT_EQ(fast.counts_present, canonical->counts_present) << c.usage;
    EXPECT_EQ(fast.all_zero, canonical->all_zero) << c.usage;

    // The closing chunk carries the direct view.
    const Json event = {{"type", "response.completed"}, {"response", {{"status", "completed"}, {"usage", usage}}}};
    // Ties the direct view to its use: the closing chunk built from a whole response.completed
    // event must carry the same usage, number types included.
    EXPECT_TRUE(same_value(openai_closing_chunk_value("m", event)["usage"], chat)) << c.usage;
  }
}

// The finish reason follows from status and content: incomplete gives length even when there are
// tool calls, while completed gives tool_calls with a call, content_filter with a nonempty
// refusal, and stop otherwise.
TEST(OpenAiAnswerToChat, AnswersByteForByte) {
  // expected is a std::string, not a pointer, because several entries are put together at run time
  // and need an owner.
  struct Case {
    const char* answer;
    std::string expected;
  };
  // A null error is no error. The id is copied as it stands, the number 7 included, and is an
  // empty string when absent. Content stays null until a text part appears. An output item with no
  // Chat counterpart, here web_search_call, makes the message carry the full output list in
  // responses_output, so the item is not lost.
  const std::vector<Case> cases = {
      {R"({"error":null,"output":[],"status":"completed"})",
       without_usage(
           R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"role":"assistant"}}],"id":"","model":"m","object":"chat.completion","usage":)")},
      {R"({"id":"resp_1","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"A"},{"type":"refusal","refusal":"R"}]}]})",
       without_usage(
           R"({"choices":[{"finish_reason":"content_filter","index":0,"message":{"content":"A","refusal":"R","role":"assistant"}}],"id":"resp_1","model":"m","object":"chat.completion","usage":)")},
      // Any part with a text counts; several messages join with nothing between; an empty refusal leaves nothing.
      {R"({"id":7,"status":"completed","output":[{"type":"message","content":[{"type":"summary_text","text":"A"},{"type":"refusal","refusal":""}]},{"type":"reasoning","summary":[]},{"type":"message","content":"ignored"},{"type":"message","content":[{"type":"output_text","text":"B"}]}]})",
       without_usage(
           R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"AB","role":"assistant"}}],"id":7,"model":"m","object":"chat.completion","usage":)")},
      // The first text makes the content present, even when empty.
      {R"({"status":"incomplete","output":[{"type":"message","content":[{"type":"output_text","text":""}]}]})",
       without_usage(
           R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":"","role":"assistant"}}],"id":"","model":"m","object":"chat.completion","usage":)")},
      {R"({"status":"completed","usage":{"input_tokens":3,"output_tokens":5,"total_tokens":8},"output":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1}"}]})",
       R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c1","type":"function"}]}}],"id":"","model":"m","object":"chat.completion","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":5,"prompt_tokens":3,"total_tokens":8,"uncached_input_tokens":3}})"},
      // An empty usage object is carried: it counts zero.
      {R"({"status":"completed","usage":{},"output":[]})",
       std::string(R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"role":"assistant"}}],"id":"","model":"m","object":"chat.completion","usage":)") +
           std::string(kZeroUsage) + "}"},
      {R"({"status":"incomplete","output":[{"type":"function_call","call_id":"c1","name":"f","arguments":"{}"}]})",
       without_usage(
           R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]}}],"id":"","model":"m","object":"chat.completion","usage":)")},
      {R"({"status":"completed","output":[{"type":"web_search_call","id":"ws"},{"type":"message","content":[{"type":"output_text","text":"A"}]}]})",
       without_usage(
           R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"A","responses_output":[{"id":"ws","type":"web_search_call"},{"content":[{"text":"A","type":"output_text"}],"type":"message"}],"role":"assistant"}}],"id":"","model":"m","object":"chat.completion","usage":)")},
  };
  for (const Case& c : cases) {
    const auto chat = openai_answer_to_chat("m", Json::parse(c.answer));
    // The error is displayed only on failure. ASSERT stops the test there, since the next line
    // dereferences the result.
    ASSERT_TRUE(chat) << c.answer << ": " << chat.error().display();
    EXPECT_EQ(compact(*chat), c.expected) << c.answer;
  }
}

// Failures are looked for in a fixed order: the error member, then the output array, then the tool
// calls, then the status. The "bad key" answer has neither output nor status and still reports its
// error.
TEST(OpenAiAnswerToChat, FailuresInTheirOrder) {
  struct Case {
    const char* answer;
    std::uint16_t status;
    const char* body;
  };
  // Anything but null in error counts as an error, even false, which has no message and gives
  // "unknown error"; an empty message is kept as empty. The status is 400 even where the error
  // names code 503. A body with choices instead of output, or one that is no object, is a 500.
  // Status names are compared by case, so "Completed" is refused.
  const std::vector<Case> cases = {
      {R"({"error":false,"output":[],"status":"completed"})", 400, "unknown error"},
      {R"({"error":{"message":""},"output":[],"status":"completed"})", 400, ""},
      {R"({"error":{"message":"bad key","code":503}})", 400, "bad key"},
      {R"({"output":{},"status":"completed"})", 500, "no output in response"},
      {R"({"choices":[],"status":"completed"})", 500, "no output in response"},
      {R"([{"output":[]}])", 500, "no output in response"},
      {R"("text")", 500, "no output in response"},
      {R"({"status":"failed","output":[]})", 502, "OpenAI response has no supported terminal status"},
      {R"({"status":"in_progress","output":[]})", 502, "OpenAI response has no supported terminal status"},
      {R"({"status":"Completed","output":[]})", 502, "OpenAI response has no supported terminal status"},
      {R"({"output":[]})", 502, "OpenAI response has no supported terminal status"},
      // A bad call is reported before the status.
      {R"({"output":[{"type":"function_call","call_id":"c","name":"","arguments":"{}"}]})", 502,
       "invalid upstream tool call: tool name must be a nonempty string"},
  };
  for (const Case& c : cases) {
    const auto chat = openai_answer_to_chat("m", Json::parse(c.answer));
    ASSERT_FALSE(chat) << c.answer;
    expect_provider_error(chat.error(), c.status, c.body);
  }
}

TEST(OpenAiEventToChunk, ChunksByteForByte) {
  // The optional separates an event that produces no chunk from one that produces a chunk.
  struct Case {
    const char* data;
    std::optional<std::string> expected;
  };
  // Unlike the usage of a whole answer, the stream's usage states reasoning_tokens even when it is
  // zero.
  const std::string completed_usage =
      R"({"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":5,"prompt_tokens":3,"reasoning_tokens":0,"total_tokens":8,"uncached_input_tokens":3})";
  // White space is trimmed before anything else, including U+00A0 and U+3000, which JSON itself
  // would not skip; those two stand in ordinary literals, so the data holds the real characters. A
  // text delta that is empty, absent or no string gives nothing, while a refusal delta is passed
  // on whatever its type, and as null when absent. Event types without a conversion, and data that
  // is no object, give nothing rather than an error.
  const std::vector<Case> cases = {
      {" [DONE]\n", std::nullopt},
      {"", std::nullopt},
      {" \u3000", std::nullopt},
      {R"({"type":"response.output_text.delta","delta":""})", std::nullopt},
      {R"({"type":"response.output_text.delta","delta":5})", std::nullopt},
      {R"({"type":"response.output_text.delta"})", std::nullopt},
      {R"({"type":"response.output_text.delta","delta":"T"})",
       R"({"choices":[{"delta":{"content":"T"},"finish_reason":null,"index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {"\n {\"type\":\"response.output_text.delta\",\"delta\":\"say \\\"hi\\\"\\n\"}\u00a0",
       R"({"choices":[{"delta":{"content":"say \"hi\"\n"},"finish_reason":null,"index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"type":"response.refusal.delta"})",
       R"({"choices":[{"delta":{"refusal":null},"finish_reason":null,"index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"type":"response.refusal.delta","delta":""})",
       R"({"choices":[{"delta":{"refusal":""},"finish_reason":null,"index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"type":"response.refusal.delta","delta":{"b":1,"a":[2]}})",
       R"({"choices":[{"delta":{"refusal":{"a":[2],"b":1}},"finish_reason":null,"index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":3,"output_tokens":5,"total_tokens":8}}})",
       R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"m","object":"chat.completion.chunk","usage":)" +
           completed_usage + "}"},
      {R"({"type":"response.completed","response":{"status":"incomplete","usage":{"input_tokens":3,"output_tokens":5,"total_tokens":8}}})",
       R"({"choices":[{"delta":{},"finish_reason":"length","index":0}],"model":"m","object":"chat.completion.chunk","usage":)" +
           completed_usage + "}"},
      // An answer cut short by its token limit ends the stream as a whole answer of that status does.
      {R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":3,"output_tokens":5,"total_tokens":8}}})",
       R"({"choices":[{"delta":{},"finish_reason":"length","index":0}],"model":"m","object":"chat.completion.chunk","usage":)" +
           completed_usage + "}"},
      {R"({"type":"response.completed","response":{"status":"failed","usage":{"input_tokens":3,"output_tokens":5,"total_tokens":8}}})",
       R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"m","object":"chat.completion.chunk","usage":)" +
           completed_usage + "}"},
      // A response that carries no usage counted nothing: the closing chunk carries none.
      {R"({"type":"response.completed"})",
       R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"type":"response.completed","response":{"status":"completed","usage":null}})",
       R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"m","object":"chat.completion.chunk"})"},
      {R"({"type":"response.completed","response":{"status":"completed","usage":{}}})",
       R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"m","object":"chat.completion.chunk","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"prompt_tokens":0,"reasoning_tokens":0,"total_tokens":0,"uncached_input_tokens":0}})"},
      {R"({"type":"response.completed","response":{"status":"completed","usage":{"output_tokens_details":{"reasoning_tokens":7}}}})",
       R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"m","object":"chat.completion.chunk","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":0,"completion_tokens_details":{"reasoning_tokens":7},"prompt_tokens":0,"reasoning_tokens":7,"total_tokens":0,"uncached_input_tokens":0}})"},
      {R"({"type":"response.reasoning_summary_text.delta","delta":"x"})", std::nullopt},
      {R"({"type":"response.function_call_arguments.delta","delta":"{"})", std::nullopt},
      {R"({"type":"response.failed","response":{}})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"([{"type":"response.output_text.delta","delta":"T"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chunk = openai_event_to_chunk("m", c.data);
    ASSERT_TRUE(chunk) << c.data << ": " << chunk.error().display();
    // Compares the optionals as a whole, so an unexpected chunk fails just as a missing one does.
    EXPECT_EQ(*chunk, c.expected) << c.data;
  }
}

// The end marker counts only when it is the whole trimmed text, so "[DONE] x" is parsed and fails.
// The "data: {}" case shows that the field prefix of the event stream has to be removed before
// this call.
TEST(OpenAiEventToChunk, DataThatIsNotJsonIsTheJsonError) {
  for (const char* data : {"[DONE] x", "{\"type\":", "data: {}"}) {
    const auto chunk = openai_event_to_chunk("m", data);
    ASSERT_FALSE(chunk) << data;
    EXPECT_EQ(chunk.error().kind, GatewayError::Kind::Json) << data;
  }
}

// An array of `count` zeros: count + 1 JSON nodes.
std::string wide_array(std::size_t count) {
  std::string text = "[";
  // The first zero has no comma before it, so a count of 3 gives [0,0,0] and a count of 0 gives
  // [].
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

// A depth of 2 gives [[]]: one node for each level and nothing inside.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// For events without reasoning, the provider's parser must return exactly what the plain
// conversion returns, including when that is nothing.
TEST(OpenAiProviderStream, ParseStreamEventMatchesTheConversion) {
  const OpenAiProvider provider("sk-test", "http://127.0.0.1:9/v1");
  const std::vector<std::string> samples = {
      R"({"type":"response.output_text.delta","delta":"T"})",
      "  {\"type\":\"response.output_text.delta\",\"delta\":\"T\"}\r\n",
      // Not JSON as a whole, so the reasoning pass is skipped, but the trimmed event still converts.
      "\u00a0{\"type\":\"response.output_text.delta\",\"delta\":\"T\"}",
      R"({"type":"response.completed","response":{"status":"incomplete"}})",
      R"({"type":"response.refusal.delta","delta":"no"})",
      " [DONE]\n",
      "",
      R"({"type":5})",
      wide_array(16383),
  };
  // The last sample, 16383 zeros and their array, makes 16384 nodes, which is exactly the limit.
  // It is read without error and, being no event object, gives nothing.
  for (const std::string& data : samples) {
    const auto direct = openai_event_to_chunk("gpt-x", data);
    const auto parsed = provider.parse_stream_event("gpt-x", data);
    ASSERT_TRUE(direct && parsed) << data;
    EXPECT_EQ(*parsed, *direct) << data;
  }

  // Reasoning the conversion leaves out comes in through the reasoning pass.
  const auto reasoning =
      provider.parse_stream_event("gpt-x", R"({"type":"response.reasoning_summary_text.delta","delta":"x"})");
  // Two levels are tested: that parsing succeeded, and that it produced a chunk.
  ASSERT_TRUE(reasoning && reasoning->has_value());
  // The same event gives nothing in the plain conversion, which proves that the text found below
  // came from the reasoning pass.
  EXPECT_FALSE(openai_event_to_chunk("gpt-x", R"({"type":"response.reasoning_summary_text.delta","delta":"x"})")
                   ->has_value());
  // The first star opens the result and the second the optional, leaving the chunk's text. delta
  // is a copy, not a reference, because the parsed document is a temporary that ends with this
  // statement.
  const Json delta = Json::parse(**reasoning)["choices"][0]["delta"]["reasoning"][0];
  EXPECT_EQ(delta["text"], "x");
  EXPECT_EQ(delta["origin"]["provider"], "openai");

  const auto not_json = provider.parse_stream_event("gpt-x", "[DONE] x");
  ASSERT_FALSE(not_json);
  // Whole errors are compared, so the extra pass must not change how bad JSON is reported.
  EXPECT_EQ(not_json.error(), openai_event_to_chunk("gpt-x", "[DONE] x").error());
  // The fault, a trailing comma, lies well inside the text and after a leading newline, so both
  // paths must also agree on an error that does not arise at the first character.
  const auto bad = provider.parse_stream_event("gpt-x", "\n{\"type\":\"x\",}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), openai_event_to_chunk("gpt-x", "\n{\"type\":\"x\",}").error()) << bad.error().display();
}

// Text deltas skip the reasoning pass: what goes out must be byte for byte what the pass would have given.
TEST(OpenAiProviderStream, TextDeltasGiveWhatTheReasoningPassGives) {
  // The provider is shared by all samples and both models, while the scope is taken anew for each
  // model.
  const OpenAiProvider provider("sk-test", "http://127.0.0.1:9/v1");
  // The samples stress escaping: quotes, control characters, U+2028 and U+2029, a surrogate pair
  // and raw UTF-8 all have to be written the same way on both paths. Others carry extra members,
  // or a delta that is empty, absent or no string, where both paths must agree on giving nothing.
  const std::vector<std::string> samples = {
      R"({"type":"response.output_text.delta","delta":"T"})",
      R"({"type":"response.output_text.delta","delta":"quote \" slash \\ solidus \/ tab \t nl \n"})",
      R"({"type":"response.output_text.delta","delta":"\u0001\u001f\u007f \u2028\u2029 \ud83d\ude00 é 漢"})",
      R"({"type":"response.output_text.delta","delta":"x","item_id":"msg_1","output_index":3,"logprobs":[]})",
      // Members another wire's pass would read mean nothing on the Responses wire.
      R"({"type":"response.output_text.delta","delta":"x","choices":[{"delta":{"reasoning_content":"r"}}]})",
      R"({"type":"response.output_text.delta","delta":"x","item":{"type":"reasoning","summary":[]}})",
      R"({"type":"response.output_text.delta","delta":""})",
      R"({"type":"response.output_text.delta","delta":7})",
      R"({"type":"response.output_text.delta"})",
      " \t{\"type\":\"response.output_text.delta\",\"delta\":\"spaced\"}\r\n",
  };
  // The second model name holds quotes and a control character. The name is written into each
  // chunk, so it needs escaping as much as the delta does.
  for (const std::string_view model : {"gpt-x", "odd \"model\"\x01"}) {
    const gateway::ReplayScope scope = provider.scope_for_model(model);
    for (const std::string& data : samples) {
      // Not const, because the chunk is moved into the reasoning pass two lines below.
      auto chunk = openai_event_to_chunk(model, data);
      ASSERT_TRUE(chunk) << data;
      // The reference result: the plain chunk sent through the full reasoning pass, with the event
      // parsed separately.
      const auto through_pass = reasoning::normalize_stream_reasoning(scope, Json::parse(data), std::move(*chunk));
      const auto parsed = provider.parse_stream_event(model, data);
      ASSERT_TRUE(through_pass && parsed) << data;
      EXPECT_EQ(*parsed, *through_pass) << data;
    }
  }
}

// The limit is 16384 nodes, and an array counts itself, so 16384 zeros are one node too many.
// Member names are not counted: the text event with 16381 zeros has 1 object, 2 strings and 16382
// nodes in extra, 16385 in all. Such an event fails even though its delta alone could have been
// converted.
TEST(OpenAiProviderStream, OverComplexEventsAreTheStreamErrorAlone) {
  const OpenAiProvider provider("sk-test", "http://127.0.0.1:9/v1");
  // The reader's own nesting refusal (128 open arrays) is the same limit as the budget's depth (129).
  const std::vector<std::string> samples = {
      wide_array(16384),
      nested_arrays(129),
      nested_arrays(128),
      " " + nested_arrays(200) + " ",
      R"({"type":"response.output_text.delta","delta":"T","extra":)" + wide_array(16381) + "}",
      // White space that JSON does not skip changes nothing about the limit.
      "\u00a0" + nested_arrays(129),
      "\u2028" + wide_array(16384),
  };
  for (const std::string& data : samples) {
    const auto chunk = provider.parse_stream_event("gpt-x", data);
    // Only the first 40 characters are printed, since some samples run to tens of thousands.
    ASSERT_FALSE(chunk) << data.substr(0, 40);
    // The error must be the complexity error itself and not a JSON parse error, even for nesting
    // that the reader refuses on its own.
    EXPECT_EQ(chunk.error(), GatewayError::stream("upstream JSON exceeds complexity limit")) << chunk.error().display();
  }
  // The plain conversion applies the same limit, so it does not depend on the provider's extra
  // pass.
  EXPECT_EQ(openai_event_to_chunk("gpt-x", "\u00a0" + wide_array(16384)).error(),
            GatewayError::stream("upstream JSON exceeds complexity limit"));
  // Exactly at the node limit the event is read and gives nothing.
  const auto at_limit =
      provider.parse_stream_event("gpt-x", R"({"type":"response.output_text.delta","delta":"T","extra":)" +
                                               wide_array(16380) + "}");
  // One zero fewer than in the refused sample: 1 object, 2 strings and 16381 nodes in extra make
  // exactly 16384.
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  // The unknown member extra has no effect beyond its node count: the delta "T" still gives its
  // chunk.
  EXPECT_TRUE(at_limit->has_value());
}

// parse_response converts the answer and then replaces each call's id with one made by the
// gateway, keeping the upstream id beside it so that the call can be matched again later.
TEST(OpenAiProviderAnswer, ParseResponseGivesCallsTheirWireIdentity) {
  const OpenAiProvider provider("sk-test", "http://127.0.0.1:9/v1");
  const Json answer = Json::parse(
      R"({"id":"resp_1","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"A"}]},{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{\"a\":1}"}]})");
  const auto chat = provider.parse_response("gpt-x", answer);
  ASSERT_TRUE(chat) << chat.error().display();
  const Json& choice = (*chat)["choices"][0];
  // Text and a call are both present; the call decides the finish reason, and the text is still
  // kept.
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_EQ(choice["message"]["content"], "A");
  const Json& call = choice["message"]["tool_calls"][0];
  ASSERT_TRUE(call["id"].is_string());
  EXPECT_NE(call["id"], "call_1") << "the gateway owns the id it hands out";
  // wire_ids remembers which provider used which id. The one kept is call_id, call_1, and not the
  // output item's own id, fc_1.
  ASSERT_EQ(call["wire_ids"].size(), 1u);
  EXPECT_EQ(call["wire_ids"][0]["provider"], "openai");
  EXPECT_EQ(call["wire_ids"][0]["id"], "call_1");
  // The arguments stay a JSON string, exactly as sent, and are not parsed into an object.
  EXPECT_EQ(call["function"], Json::parse(R"({"arguments":"{\"a\":1}","name":"f"})"));
  // The answer names no model, so the one passed by the caller is used.
  EXPECT_EQ((*chat)["model"], "gpt-x");
}

// The two steps fail separately: the conversion refuses an unsupported status, and the step that
// assigns ids refuses a call it cannot identify.
TEST(OpenAiProviderAnswer, ParseResponseFailsOnEitherStep) {
  const OpenAiProvider provider("sk-test", "http://127.0.0.1:9/v1");
  const auto conversion = provider.parse_response("gpt-x", Json::parse(R"({"status":"failed","output":[]})"));
  ASSERT_FALSE(conversion);
  expect_provider_error(conversion.error(), 502, "OpenAI response has no supported terminal status");

  // Converts, but the call carries no correlation id to own.
  const auto projection = provider.parse_response(
      "gpt-x", Json::parse(R"({"status":"completed","output":[{"type":"function_call","name":"f","arguments":"{}"}]})"));
  ASSERT_FALSE(projection);
  EXPECT_EQ(projection.error().status, 502) << projection.error().display();
  // Only the prefix is compared, so the test does not depend on how the particular fault is
  // worded.
  EXPECT_TRUE(projection.error().text.starts_with("invalid upstream tool call: ")) << projection.error().display();
}

TEST(OpenAiProviderRecord, ScopesAndStreamState) {
  const OpenAiProvider provider("sk-test", "http://127.0.0.1:9/v1");
  // The scope follows the model in the body that is really sent, so gpt-served wins over the
  // gpt-asked that the caller named.
  const gateway::UpstreamRequest named{"u", {}, {{"model", "gpt-served"}}};
  EXPECT_EQ(provider.scope_for_request("gpt-asked", named), provider.scope_for_model("gpt-served"));
  // A model member that is no string cannot name a scope, and the caller's model is used instead.
  const gateway::UpstreamRequest numbered{"u", {}, {{"model", 5}}};
  EXPECT_EQ(provider.scope_for_request("gpt-asked", numbered), provider.scope_for_model("gpt-asked"));
  EXPECT_EQ(provider.item_limits(), (ItemLimits{2048, 1048576}));
  // The account digest is worked out once per record, and stays what the scope rule gives for every model.
  for (const char* model : {"gpt-x", "gpt-y", "gpt-x"}) {
    // The expected scope is built afresh from provider, model, wire, base URL and key. gpt-x comes
    // back after gpt-y, so a stored value that wrongly depended on the previous model would show
    // up.
    EXPECT_EQ(provider.scope_for_model(model), keyed_scope("openai", model, model::WireFormat::openai_responses,
                                                           "http://127.0.0.1:9/v1", "sk-test"));
  }
  // A copied provider must give the same scope, so whatever it stores for this has to survive the
  // copy.
  const OpenAiProvider copy = provider;
  EXPECT_EQ(copy.scope_for_model("gpt-x"), provider.scope_for_model("gpt-x"));
  // A provider without a key still has a scope, but with no account in it, because there is no key
  // to derive one from.
  const OpenAiCompatProvider keyless("vllm", "http://127.0.0.1:9/v1", std::nullopt, model::WireFormat::openai_chat);
  EXPECT_EQ(keyless.scope_for_model("m"), keyed_scope("vllm", "m", model::WireFormat::openai_chat,
                                                      "http://127.0.0.1:9/v1", std::nullopt));
  EXPECT_FALSE(keyless.scope_for_model("m").account.has_value());

  // The state for a new stream starts with the scope of its model, so what the stream collects is
  // tied to the same provider and account as a whole answer would be.
  const auto seed = provider.new_stream_state("gpt-x");
  EXPECT_EQ(seed.scope, provider.scope_for_model("gpt-x"));
  EXPECT_EQ(seed.scope.wire, model::WireFormat::openai_responses);
  EXPECT_EQ(seed.limits, (gateway::RetentionLimits{16777216, 4096, 4194304, 4096}));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
