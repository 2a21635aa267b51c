// A common Chat Completions answer read straight into its typed form gives the native answer, the request-log
// record and the price the general path gives for the same text: the JSON value, the parse with its passes, the
// metadata charge, the pricing and the native conversion. Whatever the typed reader cannot vouch for it declines,
// and the general path answers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/body/body_reader.hpp"
#include "dispatch/convert.hpp"
#include "dispatch/usage_log.hpp"
#include "providers/openai_family.hpp"
#include "streaming/stream_state.hpp"
#include "usage/cost.hpp"

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

// Both paths use this one provider, built on first use, so that a difference between their results
// comes from the way the text is read and not from the provider's setup.
const providers::OpenAiCompatProvider& engine() {
  static const providers::OpenAiCompatProvider vllm("vllm", "http://127.0.0.1:9/v1", std::nullopt,
                                                    model::WireFormat::openai_chat);
  return vllm;
}

// What one path makes of an upstream answer: the native answer and its body, and the request-log line.
struct Made {
  // Compared as a value as well as through its written body, so a field the writer leaves out
  // would still show up as a difference.
  model::ChatResponse response;
  std::string body;
  std::string log;
};

// Renders both outputs the same way for either path. The response is moved into the result first
// and then written from there, so the body describes exactly the value that is compared.
Made made(model::ChatResponse response, UsageLogRecord record) {
  // The two paths run at different moments; with the timestamp left in, their log lines could
  // never be compared byte for byte.
  record.ts = {};
  Made out{std::move(response), {}, {}};
  EXPECT_TRUE(model::write_chat_response_json(out.response, out.body));
  EXPECT_TRUE(write_usage_log_record_json(record, out.log));
  return out;
}

// The reference for the typed path. It gives nothing as soon as one step refuses the text: the
// JSON value, the provider's parse or the metadata charge. The second test relies on this to tell
// answers that the typed reader merely declines from texts that have no answer at all.
std::optional<Made> general_path(std::string_view model, std::string_view text) {
  auto value = client::json_body_value(text);
  if (!value) return std::nullopt;
  auto parsed = engine().parse_response(model, std::move(*value));
  if (!parsed) return std::nullopt;
  // The scope supplies the provider and model names for the price lookup. Both paths ask the
  // engine for it, so they look up the same entry.
  const gateway::ReplayScope scope = engine().scope_for_model(model);
  if (!streaming::charge_chunk_metadata(*parsed, scope, false)) return std::nullopt;
  // Pricing has to come before the log record is built, because the record is made from the priced
  // answer.
  usage::attach_cost(scope.provider, scope.model, *parsed);
  // The latency is a fixed 3ms in both paths instead of a measured one, which would differ from
  // run to run. The 7 passed to the conversions is likewise the same in both.
  UsageLogRecord record = usage_log_success_record("vllm", model, *parsed, 3ms);
  // The conversion takes the parsed value by move, so it comes last, once the record no longer
  // needs that value.
  return made(chat_response_from_json(std::move(*parsed), "vllm", 7), std::move(record));
}

// `made_up`: the answer had no usable id or time, which each path makes up on its own.
std::optional<Made> typed_path(std::string_view model, std::string_view text, bool& made_id, bool& made_time) {
  // Nothing means that the reader declined the text, not that the text is wrong; the dispatch
  // would then turn to the general path.
  auto plain = engine().read_plain_answer(text);
  if (!plain) return std::nullopt;
  const gateway::ReplayScope scope = engine().scope_for_model(model);
  // As the dispatch prices it: only a usage the answer carried.
  if (plain->has_usage) usage::attach_catalog_cost(scope.provider, scope.model, plain->usage);
  UsageLogRecord record = usage_log_success_record("vllm", model, *plain, 3ms);
  // Both flags are read before the move below empties the answer. A missing id and an empty one
  // count alike, since either makes the conversion invent one.
  made_id = !plain->id || plain->id->empty();
  made_time = !plain->created;
  return made(chat_response_from_plain(std::move(*plain), "vllm", 7), std::move(record));
}

// Builds a whole answer around a raw JSON message. The pieces are pasted in unchecked, which lets
// a case pass broken text such as a bad escape. An empty usage string leaves the member out
// altogether, whereas "null" or "{}" puts that very value in.
std::string answer_with(std::string_view message, std::string_view usage = R"({"prompt_tokens":240,"completion_tokens":11,"total_tokens":251})",
                        std::string_view extra = "") {
  std::string text = R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m",)";
  // Extra members go in ahead of choices, so the caller must end them with a comma of their own,
  // as in "error":null, for example.
  text += extra;
  text += R"("choices":[{"index":0,"message":)";
  text += message;
  text += R"(,"finish_reason":"stop"}])";
  if (!usage.empty()) {
    text += R"(,"usage":)";
    text += usage;
  }
  text += '}';
  return text;
}

// The accepted side of the contract: for each of these texts the typed reader must answer, and its
// answer, body and log line must equal those of the general path.
TEST(PlainAnswer, TypedReadGivesTheGeneralPathsBytes) {
  struct Case {
    const char* name;
    std::string text;
    // The default name serves the cases that are about reading; those about pricing name a model
    // from the catalogue instead.
    std::string model = "m";
  };
  const std::string big_text(100'000, 'x');
  // Several values sit on an edge. The prompt count 18446744073709551615 is the largest 64-bit
  // unsigned number, so adding the 2 completion tokens for a missing total would overflow. The
  // time 9223372036854775808 is one more than a signed 64-bit number holds. Counts of -1, 1.5 or
  // "3" are no counts, and 60 cached tokens exceed a prompt of 10. What matters is not a
  // particular result but that both paths settle on the same one.
  const Case cases[] = {
      {"usual", answer_with(R"({"role":"assistant","content":"The quick brown fox."})")},
      {"escapes", answer_with(R"({"role":"assistant","content":"a\"b\\c\/d\n\t\u0000\u001f\u00e9\u20ac\ud83d\ude00"})")},
      {"raw unicode", answer_with("{\"role\":\"assistant\",\"content\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}")},
      {"empty text", answer_with(R"({"role":"assistant","content":""})")},
      {"null content", answer_with(R"({"role":"assistant","content":null})")},
      {"no content", answer_with(R"({"role":"assistant"})")},
      {"refusal", answer_with(R"({"role":"assistant","content":null,"refusal":"I can't help with that."})")},
      {"refusal not a text", answer_with(R"({"role":"assistant","content":"x","refusal":7})")},
      {"engine extras", answer_with(R"({"role":"assistant","reasoning_content":null,"reasoning":null,"content":"hi",)"
                                    R"("tool_calls":[],"function_call":null,"audio":null,"annotations":[{"a":[1]}]})",
                                    R"({"prompt_tokens":9,"total_tokens":12,"completion_tokens":3,"prompt_tokens_details":null})",
                                    R"("system_fingerprint":"fp","service_tier":"default","prompt_logprobs":null,"error":null,)")},
      {"choice extras",
       R"({"id":"c","created":5,"model":"m","choices":[{"logprobs":{"content":[{"token":"a","top":[{"x":1}]}]},)"
       R"("stop_reason":null,"finish_reason":"length","message":{"content":"a"},"index":0}]})"},
      {"members in another order",
       R"({"usage":{"completion_tokens":2,"prompt_tokens":1},"choices":[{"message":{"content":"z","role":"assistant"},)"
       R"("finish_reason":null}],"model":"m2","created":3,"id":"c9"})"},
      {"no usage", answer_with(R"({"content":"x"})", "")},
      {"null usage", answer_with(R"({"content":"x"})", "null")},
      {"usage not an object", answer_with(R"({"content":"x"})", "[1,2]")},
      {"empty usage", answer_with(R"({"content":"x"})", "{}")},
      {"counts that are not counts", answer_with(R"({"content":"x"})", R"({"prompt_tokens":-1,"completion_tokens":1.5,"total_tokens":"3"})")},
      {"no total", answer_with(R"({"content":"x"})", R"({"prompt_tokens":18446744073709551615,"completion_tokens":2})")},
      {"cached and details",
       answer_with(R"({"content":"x"})",
                   R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":)"
                   R"({"cached_tokens":60,"audio_tokens":0,"cache_write_tokens":5},"completion_tokens_details":)"
                   R"({"reasoning_tokens":7,"accepted_prediction_tokens":0}})")},
      {"cached above the prompt", answer_with(R"({"content":"x"})", R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":60}})")},
      {"cached not a count", answer_with(R"({"content":"x"})", R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":null}})")},
      {"details not objects", answer_with(R"({"content":"x"})", R"({"prompt_tokens":10,"prompt_tokens_details":[1],"completion_tokens_details":3})")},
      {"priced", answer_with(R"({"content":"x"})", R"({"prompt_tokens":1000,"completion_tokens":200,"prompt_tokens_details":{"cached_tokens":400}})"),
       "gpt-6-astra"},
      {"priced past a tier", answer_with(R"({"content":"x"})", R"({"prompt_tokens":300000,"completion_tokens":2})"), "gpt-6-astra"},
      {"nothing to price", answer_with(R"({"content":"x"})", R"({"prompt_tokens":0,"completion_tokens":0})"), "gpt-6-astra"},
      {"created_at first", R"({"created_at":-5,"created":9,"id":"c","choices":[{"message":{"content":"a"}}]})"},
      {"created_at unusable", R"({"created_at":1.5,"created":9,"id":"c","choices":[{"message":{"content":"a"}}]})"},
      {"created too large", R"({"created":9223372036854775808,"id":"c","choices":[{"message":{"content":"a"}}]})"},
      {"no created", R"({"id":"c","choices":[{"message":{"content":"a"}}]})"},
      {"empty id", R"({"id":"","created":1,"choices":[{"message":{"content":"a"}}]})"},
      {"id not a text", R"({"id":7,"model":{"x":1},"created":1,"choices":[{"message":{"content":"a"}}]})"},
      {"no id or model", R"({"created":1,"choices":[{"message":{"content":"a"},"finish_reason":{"r":1}}]})"},
      {"long text", answer_with(R"({"content":")" + big_text + R"("})")},
      {"nesting within bounds", answer_with(R"({"content":"x","extra":[[[[[[[[[[1]]]]]]]]]]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool made_id = false;
    bool made_time = false;
    auto typed = typed_path(c.model, c.text, made_id, made_time);
    auto general = general_path(c.model, c.text);
    // Both must answer. Without these checks a text refused by the two paths alike would pass as
    // agreement.
    ASSERT_TRUE(general);
    ASSERT_TRUE(typed);
    // Made-up ids differ on each call, so just their shape is compared, the prefix and the length.
    // Then the general path's id is copied over, to let the full comparison below run on
    // everything else.
    if (made_id) {
      EXPECT_TRUE(general->response.id.starts_with("chat_") && typed->response.id.starts_with("chat_"));
      EXPECT_EQ(general->response.id.size(), typed->response.id.size());
      typed->response.id = general->response.id;
    }
    if (made_time) {
      // Each path reads the time for itself, so the typed value may exceed the general one by at
      // most 2 before it is aligned.
      EXPECT_LE(typed->response.created_at - general->response.created_at, 2);
      typed->response.created_at = general->response.created_at;
    }
    if (made_id || made_time) {
      // The body was written with the typed path's own id or time, so it is written anew from the
      // aligned response. The log line gets no such treatment: it has to match as it stands, even
      // where an id or a time was made up.
      typed->body.clear();
      EXPECT_TRUE(model::write_chat_response_json(typed->response, typed->body));
    }
    EXPECT_EQ(typed->response, general->response);
    EXPECT_EQ(typed->body, general->body);
    EXPECT_EQ(typed->log, general->log);
  }
  // The priced cases are priced: the catalogue knows the model by its own name.
  bool made_id = false;
  bool made_time = false;
  // Equal results would also come from two paths that both found no price. This check rules that
  // out for the model used by the priced cases above. The two flags are there because the call
  // needs them.
  const auto priced = typed_path("gpt-6-astra", answer_with(R"({"content":"x"})", R"({"prompt_tokens":1})"), made_id, made_time);
  ASSERT_TRUE(priced);
  EXPECT_TRUE(priced->response.usage.cost_usd);
  EXPECT_EQ(priced->response.usage.cost_source, "catalog");
}

// The declined side: the typed reader must give nothing for each text here, while the general path
// answers some of them and refuses the rest.
TEST(PlainAnswer, TypedReadDeclinesWhatItCannotVouchFor) {
  // Twenty nested arrays are too many for the typed reader yet fine for the general path; the two
  // hundred below are refused by both. The first test holds a shallower array that the typed
  // reader still takes.
  std::string deep = "1";
  for (int i = 0; i < 20; ++i) deep = "[" + deep + "]";
  std::string too_deep = "1";
  for (int i = 0; i < 200; ++i) too_deep = "[" + too_deep + "]";
  // A flat array of 70,001 zeros: hardly any depth, so what gets it refused is the number of
  // values.
  std::string many_nodes = "[0";
  for (int i = 0; i < 70'000; ++i) many_nodes += ",0";
  many_nodes += "]";
  struct Case {
    const char* name;
    std::string text;
    bool general_answers;  // the general path has an answer for it
  };
  // Some members are declined by their value and others by their mere presence. An empty
  // tool_calls list, a null reasoning_content and a null error pass in the first test, whereas a
  // real tool call, reasoning text or an error object is declined here. An empty thinking_blocks
  // or a null responses_output is declined as it is. Repeated members are declined too, so the
  // typed reader never has to choose between two values. A new member that changes the answer's
  // meaning belongs in this table.
  const Case cases[] = {
      {"tool call", answer_with(R"({"content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{}"}}]})"), true},
      {"tool calls a text", answer_with(R"({"content":"x","tool_calls":"x"})"), true},
      {"reasoning text", answer_with(R"({"content":"x","reasoning_content":"thinking"})"), true},
      {"reasoning blocks", answer_with(R"({"content":"x","reasoning":[{"type":"thinking","thinking":"t"}]})"), true},
      {"thinking blocks", answer_with(R"({"content":"x","thinking_blocks":[]})"), true},
      {"content parts", answer_with(R"({"content":[{"type":"text","text":"x"}]})"), true},
      {"content a number", answer_with(R"({"content":5})"), true},
      {"shown output", answer_with(R"({"content":"x","responses_output":null})"), true},
      {"repeated content", answer_with(R"({"content":"x","content":"y"})"), true},
      {"repeated choices", R"({"choices":[{"message":{"content":"a"}}],"choices":[{"message":{"content":"b"}}]})", true},
      {"two choices", R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", true},
      {"no choices", R"({"choices":[]})", false},
      {"choices missing", R"({"id":"x"})", false},
      {"no message", R"({"choices":[{"finish_reason":"stop"}]})", true},
      {"a delta", R"({"choices":[{"message":{"content":"a"},"delta":{"content":"b"}}]})", true},
      {"served model", answer_with(R"({"content":"x"})", "{}", R"("x-corvane-served-model":"other",)"), true},
      {"error object", answer_with(R"({"content":"x"})", "{}", R"("error":{"message":"no"},)"), false},
      {"provider cost", answer_with(R"({"content":"x"})", R"({"prompt_tokens":1,"cost":0.5})"), true},
      {"cost floor", answer_with(R"({"content":"x"})", R"({"prompt_tokens":1,"provider_cost_floor_usd":0.5})"), true},
      {"cache hits of another dialect", answer_with(R"({"content":"x"})", R"({"prompt_tokens":10,"prompt_cache_hit_tokens":4})"), true},
      {"flat reasoning count", answer_with(R"({"content":"x"})", R"({"reasoning_tokens":4})"), true},
      {"normalized already", answer_with(R"({"content":"x"})", R"({"cache_read_tokens":4,"uncached_input_tokens":1})"), true},
      {"repeated usage count", answer_with(R"({"content":"x"})", R"({"prompt_tokens":1,"prompt_tokens":2})"), true},
      {"deep extra member", answer_with(R"({"content":"x"})", "{}", "\"extra\":" + deep + ","), true},
      {"too deep", answer_with(R"({"content":"x"})", "{}", "\"extra\":" + too_deep + ","), false},
      {"too many values", answer_with(R"({"content":"x"})", "{}", "\"extra\":" + many_nodes + ","), false},
      {"not an object", R"([{"choices":[]}])", false},
      {"trailing text", answer_with(R"({"content":"x"})") + "x", false},
      {"bad escape", answer_with(R"({"content":"\q"})"), false},
      {"bad text", answer_with("{\"content\":\"\xFF\"}"), false},
  };
  for (const auto& c : cases) {
    // Non-fatal checks, with the case name in the message, let the remaining cases run after one
    // fails.
    EXPECT_FALSE(engine().read_plain_answer(c.text)) << c.name;
    // Holding the general path to its flag shows whether a declined text still reaches the client
    // as an answer, and catches a change there in either direction.
    EXPECT_EQ(general_path("m", c.text).has_value(), c.general_answers) << c.name;
  }
  // Only the chat wire reads answers this way.
  const providers::OpenAiCompatProvider responses("sglang", "http://127.0.0.1:9/v1", std::nullopt,
                                                  model::WireFormat::openai_responses);
  // The text is of the plain kind that the chat provider accepts above, so the refusal comes from
  // this provider's wire format and not from the content.
  EXPECT_FALSE(responses.read_plain_answer(answer_with(R"({"content":"x"})")));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch
