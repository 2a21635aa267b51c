/*
 * Checks that the different ways of turning one upstream event into a chat chunk agree. Each
 * payload is read under the stream budget and written out again, so both sides of a comparison
 * start from the same bytes. The first test sets the built-in chat rows against the providers' own
 * parsers, the second sets the parse that sees just the event against the parse that also gets its
 * text, and the last shows that a replaced row declines the value path. Receive times are blanked
 * before texts are compared, because two calls read the clock separately.
 */
#include "dispatch/translate/stream_parsers.hpp"

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"
#include "providers/openai_family.hpp"

namespace corvane::dispatch::translate {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Each event's origin carries the moment it was read: equal texts apart from that moment.
std::optional<std::string> without_moments(const std::optional<std::string>& text) {
  // An absent text stays absent, so a comparison still tells "no chunk" from a chunk with some
  // text.
  if (!text) return text;
  // Matches the compact form, with no space after the colon. The value stops at its first quote,
  // so a chunk with several origins has each moment blanked by itself instead of losing all that
  // lies between them. Being static, the pattern is compiled once for all payloads.
  static const std::regex moment(R"("received_at":"[^"]*")");
  return std::regex_replace(*text, moment, R"("received_at":"")");
}

// The chat rows read the event they are given instead of its text: they must give what the providers' own stream
// parsers give for that text, byte for byte, errors included.
TEST(StreamParsers, ChatRowsGiveWhatTheProviderParsersGive) {
  // Each payload bends one thing: an empty delta with and without a finish reason, usage without
  // choices, null usage, a tool call, the forms of reasoning, escapes with a NUL and a surrogate
  // pair, and numbers such as -0.0 and 1e300. The last two are valid JSON whose top level is no
  // object.
  const std::vector<std::string> payloads = {
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":null}]})",
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}}})",
      R"({"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}],"usage":null})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":"{"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning_content":"hmm","content":"a"}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text","text":"t","index":3}]}}]})",
      R"({"choices":[{"index":0,"delta":{"reasoning":null}}]})",
      R"({"choices":[{"index":1,"delta":{"content":"x\u0000\"y\" caf\u00e9 \ud83d\ude00"},"logprobs":null}],"created":-0.0,"n":1e300})",
      R"([1,2])",
      R"("text")",
  };
  // Ties a built-in row to the provider name that has to select it and to the provider whose
  // parser gives the expected result.
  struct Row {
    ParserRow row;
    std::string provider;
    std::shared_ptr<providers::Provider> parser;
  };
  const std::vector<Row> rows = {
      {ParserRow::chat_openrouter, "openrouter", providers::openrouter_provider_new("")},
      {ParserRow::chat_other, "vllm", providers::compat_provider_new("vllm", "http://127.0.0.1:1", std::nullopt)},
  };
  for (const Row& row : rows) {
    const gateway::ReplayScope scope{row.provider, "vendor/m", model::WireFormat::openai_chat, std::nullopt,
                                     std::nullopt};
    // Without this check the test could compare a row that such a scope would not be sent to.
    ASSERT_EQ(parser_row(scope), row.row);
    for (const std::string& payload : payloads) {
      auto event = json::json_from_str_bounded(payload, json::STREAM_JSON_BUDGET);
      ASSERT_TRUE(event) << payload;
      // Both sides get the event written again, not the payload. nlohmann::json keeps object keys
      // sorted, so the first payload's "id" moves behind "choices", and a byte comparison against
      // the raw payload would fail on order alone.
      const std::string text = json::to_json_string(*event);
      // The row gets the event together with its text, while the provider's parser below has to
      // read the text itself.
      const auto from_row = builtin_stream_parser(row.row)(scope, *event, text);
      const auto from_provider = row.parser->parse_stream_event("vendor/m", text);
      // This has to stop the test, because the branch below looks at from_row alone and then takes
      // the value or the error of both.
      ASSERT_EQ(from_row.has_value(), from_provider.has_value()) << row.provider << " " << payload;
      if (from_row) {
        // What is compared is an optional text, so "no chunk" on one side against a chunk on the
        // other fails here too.
        EXPECT_EQ(without_moments(*from_row), without_moments(*from_provider)) << row.provider << " " << payload;
      } else {
        EXPECT_EQ(from_row.error().display(), from_provider.error().display()) << payload;
      }
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch::translate

namespace corvane::dispatch::translate {
namespace CORVANE_UNITY_ID {

// Whether two values hold the same kind of value everywhere, down to the kind of each number.
bool same_kinds(const Json& a, const Json& b) {
  // type() tells signed, unsigned and floating numbers apart, which operator== does not: 1 and 1.0
  // are equal there but differ here. The size check also lets the object branch look up keys in
  // one direction.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      // With equal sizes, finding each key of a in b means that b has no further keys.
      const auto found = b.find(it.key());
      if (found == b.end() || !same_kinds(*it, *found)) return false;
    }
  } else if (a.is_array()) {
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!same_kinds(a[k], b[k])) return false;
    }
  }
  // Scalars get here on their type alone, so 1 and 2 count as the same kind. The caller compares
  // the values separately.
  return true;
}

// The value with every reasoning moment (which differs between two calls) taken out.
Json without_moment_values(Json value) {
  // Works on its own copy and goes down through objects and arrays, since the moment sits deep
  // inside a chunk, in the origin of a reasoning part.
  if (value.is_object()) {
    // Erasing a key that is absent does nothing, so objects without a moment pass through
    // unchanged.
    value.erase("received_at");
    // Each member is moved into the call and its result is assigned back, so the levels below are
    // not copied again.
    for (Json& member : value) member = without_moment_values(std::move(member));
  } else if (value.is_array()) {
    for (Json& element : value) element = without_moment_values(std::move(element));
  }
  return value;
}

// A row that takes the event without its text gives what it gives for the text, byte for byte and errors
// included; a chat row that says the event passes through gives the event's own text back.
TEST(StreamParsers, RowsTakingTheValueGiveWhatTheTextGives) {
  struct Row {
    const char* provider;
    model::WireFormat wire;
    std::vector<std::string> payloads;
  };
  // Within a wire the payloads vary the shape of the same event: usage that is missing, negative
  // or written as 1e3, stop fields that are null or absent, blocks without their data, and a
  // "type" that is a number or not there at all.
  const std::vector<Row> rows{
      {"vllm", model::WireFormat::openai_chat,
       {R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"Hel"},"logprobs":null,"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
        R"({"choices":[{"index":0,"delta":{"reasoning_content":"hmm","content":"a"}}]})",
        R"({"choices":[{"index":1,"delta":{"content":"x\u0000\"y\" caf\u00e9 \ud83d\ude00"},"logprobs":null}],"created":-0.0,"n":1e300})"}},
      {"openrouter", model::WireFormat::openai_chat,
       {R"({"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":null}]})",
        R"({"choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text","text":"t","index":3}]}}]})"}},
      {"anthropic", model::WireFormat::anthropic_messages,
       {R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[],"usage":{"input_tokens":10,"output_tokens":1}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2ln"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi \u00e9"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})",
        R"({"type":"ping"})", R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", R"(7)",
        // Openings and closings of every shape, and events that make no chunk.
        R"({"type":"message_start","message":{"id":"msg_\u00e9\"2","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":4,"cache_creation_input_tokens":2,"cache_creation":{"ephemeral_5m_input_tokens":2,"x":[1.5,-3,null]}}}})",
        R"({"type":"message_start","message":{"usage":{"input_tokens":-1,"output_tokens":1e3}}})",
        R"({"type":"message_start","message":{"id":"","content":[]}})", R"({"type":"message_start"})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":3,"cache_read_input_tokens":7}})",
        R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"},"usage":{"output_tokens":1,"server_tool_use":{"web_search_requests":1}}})",
        R"({"type":"message_delta","delta":{"stop_sequence":null},"usage":{"output_tokens":3}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"f","input":{}}})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"redacted_thinking","data":"ZGF0YQ=="}})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"redacted_thinking"}})",
        R"({"type":"content_block_start","index":0})", R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
        R"({"type":"message_stop"})", R"({"index":0})", R"({"type":7})"}},
      {"openai", model::WireFormat::openai_responses,
       {R"({"type":"response.output_text.delta","sequence_number":2,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hi","logprobs":[]})",
        R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"th"})",
        R"({"type":"response.output_text.delta","delta":""})",
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{}","status":"completed"}})",
        R"({"type":"response.completed","response":{"id":"resp_1","object":"response","created_at":1,"status":"completed","model":"gpt-5","output":[],"usage":{"input_tokens":5,"output_tokens":1,"total_tokens":6}}})",
        R"({"type":"response.failed","response":{"error":{"message":"no"}}})",
        // Lifecycle and item events that make no chunk, and those that may carry reasoning.
        R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_1","created_at":1,"status":"in_progress","output":[]}})",
        R"({"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"type":"message","id":"msg_1","status":"in_progress","role":"assistant","content":[]}})",
        R"({"type":"response.content_part.added","sequence_number":3,"item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})",
        R"({"type":"response.output_text.done","sequence_number":5,"item_id":"msg_1","output_index":0,"content_index":0,"text":"Hi","logprobs":[]})",
        R"({"type":"response.content_part.done","sequence_number":6,"item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"Hi","annotations":[]}})",
        R"({"type":"response.output_item.done","sequence_number":7,"output_index":0,"item":{"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[]}]}})",
        R"({"type":"response.output_item.done","output_index":1,"item":{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"why"}],"encrypted_content":"enc"}})",
        R"({"type":"response.output_item.added","output_index":1,"item":{"type":"reasoning","id":"rs_1","summary":[]}})",
        R"({"type":"response.reasoning_text.delta","item_id":"rs_1","output_index":1,"content_index":0,"delta":"r"})",
        R"({"type":"response.refusal.delta","output_index":0,"delta":"no \u00e9"})",
        R"({"type":"response.incomplete","response":{"id":"resp_1","status":"incomplete","output":[],"usage":{"input_tokens":5,"output_tokens":1}}})",
        R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"why"}]},{"type":"message","content":[]}],"usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":2},"output_tokens":3,"output_tokens_details":{"reasoning_tokens":1},"total_tokens":8}}})",
        R"({"sequence_number":9})"}},
  };
  // Counts the payloads the value path took. A declined payload is skipped below, so without this
  // count the test could pass having compared nothing.
  std::size_t by_value = 0;
  for (const Row& row : rows) {
    const gateway::ReplayScope scope{row.provider, "m-1", row.wire, std::nullopt, std::nullopt};
    for (const std::string& payload : row.payloads) {
      auto event = json::json_from_str_bounded(payload, json::STREAM_JSON_BUDGET);
      ASSERT_TRUE(event) << payload;
      const std::string text = json::to_json_string(*event);
      // Gets the size of the payload where the other call gets the text.
      const auto value = parse_provider_event_value(scope, *event, payload.size());
      // An empty result means the row wants the text. That is a permitted answer and no failure,
      // so there is nothing to compare.
      if (!value) continue;
      ++by_value;
      const auto from_text = parse_provider_event(scope, *event, text);
      // A taken event ends in one of three ways: it passes through as it is, it gives the chunk as
      // a JSON value, or it gives an ordinary step with text, nothing or an error. The branches
      // test for them in that order.
      if (value->passes_through) {
        // Both layers are checked before the double dereference: the call succeeded, and it gave a
        // chunk.
        ASSERT_TRUE(from_text && *from_text) << payload;
        EXPECT_EQ(**from_text, text) << payload;
        continue;
      }
      if (value->chunk_value) {
        ASSERT_TRUE(from_text && *from_text) << payload;
        auto read = json::parse_json(**from_text);
        ASSERT_TRUE(read) << **from_text;
        // Reasoning carries the moment it was received, which differs between the two calls.
        EXPECT_EQ(without_moments(json::to_json_string(*value->chunk_value)), without_moments(**from_text)) << payload;
        // Values are compared directly just where no moment is present, since two receive times
        // would make equal chunks unequal. With a moment, the blanked texts above and the kinds
        // below do the work.
        if ((*from_text)->find("\"received_at\"") == std::string::npos) {
          EXPECT_EQ(*value->chunk_value, *read) << payload;
        }
        // Text and equality both miss one difference: a signed 5 and an unsigned 5 are written
        // alike and compare equal, yet a consumer that asks for the number's type would see it.
        EXPECT_TRUE(same_kinds(without_moment_values(*value->chunk_value), without_moment_values(*read))) << payload;
        continue;
      }
      // As in the chat test, this stops before one side's value is read beside the other's error.
      ASSERT_EQ(value->step.has_value(), from_text.has_value()) << payload;
      if (from_text) {
        EXPECT_EQ(without_moments(*value->step), without_moments(*from_text)) << payload;
      } else {
        EXPECT_EQ(value->step.error().display(), from_text.error().display()) << payload;
      }
    }
  }
  // The table holds 54 payloads. The floor of 15 leaves rows free to decline many of them, but
  // fails if the value path stops being used.
  EXPECT_GE(by_value, 15u);
}

// A replaced row is always given the text.
TEST(StreamParsers, AReplacedRowTakesNoValue) {
  // The replacement lasts as long as this object, so it needs a name: a temporary would be gone
  // before the call below.
  const ScopedStreamParser scripted(ParserRow::anthropic, [](const gateway::ReplayScope&, const Json&,
                                                              std::string_view) -> streaming::TranslationStep {
    return std::nullopt;
  });
  const gateway::ReplayScope scope{"anthropic", "m", model::WireFormat::anthropic_messages, std::nullopt, std::nullopt};
  // 15 is the length in bytes of {"type":"ping"}. The empty result sends a caller to the path with
  // the text, where the replacement is given what it expects.
  EXPECT_FALSE(parse_provider_event_value(scope, Json{{"type", "ping"}}, 15));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch::translate
