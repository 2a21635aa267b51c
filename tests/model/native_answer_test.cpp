/*
 * Checks the exact JSON text written for answers, usage counts, stream events, model lists,
 * health, errors and served-model status. Most tests fill a record, run its writer on a string and
 * compare the whole text, so member order and left-out members are pinned as well as values. Usage
 * text recurs inside answers and usage events, which is why its all-zero form is shared as one
 * constant. The last test checks which characters a model id may hold.
 */
#include "model/native_answer.hpp"

#include <gtest/gtest.h>

#include "model/stream_event.hpp"

namespace corvane::model {
namespace CORVANE_UNITY_ID {

// What a default Usage writes. The outer reasoning_tokens and cost_source are left out, yet
// cost_usd stays as null and the nested object still lists reasoning_tokens as 0.
constexpr const char* kZeroUsage =
    R"({"input_tokens":0,"uncached_input_tokens":0,"output_tokens":0,"total_tokens":0,"cache_read_tokens":0,)"
    R"("cache_write_tokens":0,"cost_usd":null,"x-corvane-usage":{"cache_read_tokens":0,"cache_write_tokens":0,)"
    R"("output_tokens":0,"reasoning_tokens":0,"uncached_input_tokens":0}})";

template <class T>
std::string written(const T& record, bool (*write)(const T&, std::string&)) {
  std::string out;
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value. A
  // writer that reports false marks the test as failed, and the text it left is still returned for
  // comparison.
  EXPECT_TRUE(write(record, out));
  return out;
}

TEST(ChatResponse, MinimalMembersInOrder) {
  ChatResponse r;
  r.created_at = 1700000000;
  r.id = "id1";
  r.model = "gpt";
  r.provider = "openai";
  r.latency_ms = 12;
  // Members keep a fixed order that is not alphabetical. Unset optionals such as finish_reason
  // disappear, while the message still gets its assistant role and a null content.
  EXPECT_EQ(written(r, write_chat_response_json),
            std::string(R"({"created_at":1700000000,"id":"id1","model":"gpt","provider":"openai",)"
                        R"("message":{"role":"assistant","content":null},"usage":)") +
                kZeroUsage + R"(,"latency_ms":12})");
}

TEST(ChatResponse, EveryOptionalMember) {
  ChatResponse r;
  // A negative time shows that created_at is written as a signed number.
  r.created_at = -1;
  r.finish_reason = "stop";
  r.served_model = "m-2";
  r.id = "i";
  r.model = "m";
  r.provider = "p";
  r.message.refusal = "no";
  r.message.content = nlohmann::json::array({{{"type", "text"}, {"text", "a\nb"}}});
  // An empty array counts as present: tool_calls and responses_output must appear as [], not
  // vanish as they do when unset.
  r.message.tool_calls = nlohmann::json::array();
  // Free-form JSON values have their own names sorted, so z, a comes out as a, z, although the
  // members around them keep the writer's fixed order.
  r.message.reasoning = nlohmann::json::array({{{"z", 1}, {"a", 2}}});
  r.message.responses_output = nlohmann::json::array();
  r.reasoning = "why";
  // The values follow the order of the outer JSON members, and they add up: 4 uncached plus 6
  // cache-read tokens give the input of 10, and 5 output tokens bring the total to 15.
  r.usage = Usage{10, 4, 5, 15, 6, 0, 3, 0.25, "catalog"};
  r.latency_ms = 18446744073709551615u;
  EXPECT_EQ(written(r, write_chat_response_json),
            R"({"created_at":-1,"finish_reason":"stop","x-corvane-served-model":"m-2","id":"i","model":"m",)"
            R"("provider":"p","message":{"role":"assistant","refusal":"no","content":[{"text":"a\nb","type":"text"}],)"
            R"("tool_calls":[],"reasoning":[{"a":2,"z":1}],"responses_output":[]},"reasoning":"why",)"
            R"("usage":{"input_tokens":10,"uncached_input_tokens":4,"output_tokens":5,"total_tokens":15,)"
            R"("cache_read_tokens":6,"cache_write_tokens":0,"reasoning_tokens":3,"cost_usd":0.25,"cost_source":"catalog",)"
            R"("x-corvane-usage":{"cache_read_tokens":6,"cache_write_tokens":0,"output_tokens":5,"reasoning_tokens":3,)"
            R"("uncached_input_tokens":4}},"latency_ms":18446744073709551615})");
}

TEST(Usage, CostRules) {
  struct Case {
    std::optional<double> cost;
    const char* want;
  };
  // Zero is a known cost and keeps its decimal point, whereas no cost gives null. Infinity and NaN
  // have no JSON form, so they become null too.
  const Case cases[] = {
      {std::nullopt, "null"}, {0.0, "0.0"}, {1e-7, "1e-7"}, {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_optional_cost_json(c.cost, out);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  write_usage_json(Usage{}, out);
  EXPECT_EQ(out, kZeroUsage);
}

// The widest counts there are, after text already in the output: every digit lands, nothing before is touched.
TEST(UsageJson, WidestCountsAfterExistingText) {
  constexpr std::uint64_t kMax = 18446744073709551615ULL;
  const std::string m = "18446744073709551615";
  std::string out = "prefix";
  // The two extra arguments put a "type":"usage" member ahead of the counts. Seven counts are
  // written in the outer object and five in the nested one, so twelve numbers of 20 digits each,
  // 240 digits in all, have to fit behind the prefix.
  write_usage_json(Usage{kMax, kMax, kMax, kMax, kMax, kMax, kMax, 1.5, "provider"}, out, "type", "usage");
  EXPECT_EQ(out, "prefix{\"type\":\"usage\",\"input_tokens\":" + m + ",\"uncached_input_tokens\":" + m +
                     ",\"output_tokens\":" + m + ",\"total_tokens\":" + m + ",\"cache_read_tokens\":" + m +
                     ",\"cache_write_tokens\":" + m + ",\"reasoning_tokens\":" + m +
                     ",\"cost_usd\":1.5,\"cost_source\":\"provider\",\"x-corvane-usage\":{\"cache_read_tokens\":" + m +
                     ",\"cache_write_tokens\":" + m + ",\"output_tokens\":" + m + ",\"reasoning_tokens\":" + m +
                     ",\"uncached_input_tokens\":" + m + "}}");
}

TEST(StreamEvent, Writes) {
  struct Case {
    StreamEvent event;
    const char* kind;
    std::string want;
  };
  // The arguments are JSON text held in a string, so their quotes are escaped on writing. The last
  // two members are optional: the empty array is written as wire_ids [], while the row above that
  // passes std::nullopt for both writes neither name.
  ToolCallEvent full_call{"c1", "f", R"({"a":1})", nlohmann::json{{"data", "s"}}, nlohmann::json::array()};
  // For the usage row, kZeroUsage + 1 skips the constant's opening brace, because the event puts
  // its type first and the usage members follow in the same object.
  const Case cases[] = {
      {ContentEvent{"hi \"there\""}, "content", R"({"type":"content","text":"hi \"there\""})"},
      {ReasoningEvent{"r", {}}, "reasoning", R"({"type":"reasoning","text":"r","blocks":[]})"},
      {ReasoningEvent{"r", {nlohmann::json{{"kind", "text"}}, nlohmann::json(1)}}, "reasoning",
       R"({"type":"reasoning","text":"r","blocks":[{"kind":"text"},1]})"},
      {ToolCallEvent{"c1", "f", "{}", std::nullopt, std::nullopt}, "tool_call",
       R"({"type":"tool_call","id":"c1","name":"f","arguments":"{}"})"},
      {full_call, "tool_call",
       R"({"type":"tool_call","id":"c1","name":"f","arguments":"{\"a\":1}","thought_signature":{"data":"s"},"wire_ids":[]})"},
      {UsageEvent{}, "usage", std::string(R"({"type":"usage",)") + (kZeroUsage + 1)},
      {DoneEvent{}, "done", R"({"type":"done"})"},
      {DoneEvent{nlohmann::json::array(), "stop", "m", std::nullopt}, "done",
       R"({"type":"done","responses_output":[],"finish_reason":"stop","x-corvane-served-model":"m"})"},
      {ErrorEvent{"upstream stream failed"}, "error", R"({"type":"error","message":"upstream stream failed"})"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string proves that the writer appends and leaves earlier text
    // alone.
    std::string out = "data: ";
    ASSERT_TRUE(write_stream_event_json(c.event, out));
    EXPECT_EQ(out, "data: " + c.want);
    EXPECT_EQ(stream_event_kind(c.event), c.kind);
  }
  Usage seven;
  seven.input_tokens = 7;
  std::string usage;
  ASSERT_TRUE(write_stream_event_json(UsageEvent{seven}, usage));
  // rfind with position 0 can match only at the start, so this is a prefix test. It shows that a
  // real count reaches the event, which the all-zero row cannot show.
  EXPECT_EQ(usage.rfind(R"({"type":"usage","input_tokens":7,)", 0), 0u) << usage;
}

// The length of a content event's writing, counted without writing it, is the length of that writing.
TEST(StreamEvent, ContentLengthIsTheWrittenLength) {
  // The texts cover the empty string, plain letters, characters that need escaping, multi-byte
  // UTF-8 and the bytes ff and fe, which no valid UTF-8 contains. Those are the places where a
  // byte count and a written length can drift apart.
  for (const std::string& text : {std::string(), std::string("plain"), std::string("q\"b\\n\n\t\x01\x1f"),
                                 std::string("h\xc3\xa9llo \xf0\x9f\x98\x80"), std::string("bad \xff\xfe end")}) {
    const ContentEvent event{text};
    std::string written;
    ASSERT_TRUE(write_stream_event_json(event, written));
    EXPECT_EQ(content_event_json_length(event), written.size()) << written;
  }
}

TEST(NativeBodies, ModelsHealthErrors) {
  ModelsList list;
  list.data.push_back({"openai/gpt", "model", 1735689600, "openai"});
  list.data.push_back({"x", "model", 0, "p"});
  list.models.push_back({"openai/gpt", "openai", "GPT"});
  // The outer "object":"list" is supplied by the writer or the record's defaults, as the test
  // never sets it. Two data entries also check the comma between elements.
  EXPECT_EQ(written(list, write_models_list_json),
            R"({"object":"list","data":[{"id":"openai/gpt","object":"model","created":1735689600,"owned_by":"openai"},)"
            R"({"id":"x","object":"model","created":0,"owned_by":"p"}],"models":[{"id":"openai/gpt","provider":"openai","name":"GPT"}]})");
  // Empty lists are written as [] and keep their names.
  EXPECT_EQ(written(ModelsList{}, write_models_list_json), R"({"object":"list","data":[],"models":[]})");

  EXPECT_EQ(written(HealthStatus{"ok", {"openai", "anthropic"}}, write_health_json),
            R"({"status":"ok","providers":["openai","anthropic"]})");
  EXPECT_EQ(written(HealthStatus{}, write_health_json), R"({"status":"ok","providers":[]})");

  // The C++ literal holds one backslash, while the raw string expects two, which is that one
  // backslash escaped for JSON.
  EXPECT_EQ(written(ErrorBody{{"rate_limited", "slow \\ down"}}, write_error_body_json),
            R"({"error":{"code":"rate_limited","message":"slow \\ down"}})");
}

TEST(ServedModelStatus, Writes) {
  // Only the mismatch status carries requested and served; the other two write the status alone.
  EXPECT_EQ(written(ServedModelStatus::ok(), write_served_model_status_json), R"({"status":"ok"})");
  EXPECT_EQ(written(ServedModelStatus::unknown(), write_served_model_status_json), R"({"status":"unknown"})");
  EXPECT_EQ(written(ServedModelStatus::mismatch("a", {"b", "c"}), write_served_model_status_json),
            R"({"status":"mismatch","requested":"a","served":["b","c"]})");
}

TEST(ModelIdChars, Valid) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Letters, digits and the marks - . / : _ pass, and anything else, including a space or a
  // non-ASCII byte, fails. An empty id passes, so a caller that needs an id has to check for that
  // separately. The last row gives its length of 3 explicitly, because without it the string would
  // end at the zero byte and become the valid id "a".
  const Case cases[] = {
      {"", true},
      {"claude-3.5/sonnet:beta_1", true},
      {"-./:_", true},
      {"ABCxyz0189", true},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {"a+b", false},
      {"a@b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(model_id_chars_valid(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace corvane::model
