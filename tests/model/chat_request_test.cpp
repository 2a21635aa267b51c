/*
 * Compares the ways to read a chat request, from a parsed JSON value or straight from text, by
 * turning each outcome into one string: "ok" with a compact form of the request, or the error
 * message. Most tables give one input and the outcome of both readers. They agree on what a valid
 * request means but not on faults: the text reader adds a position, sees repeated members and
 * fails in document order, while the value reader meets members in sorted order.
 */
#include "model/chat_request.hpp"

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/record_error.hpp"
#include "json/write.hpp"

namespace corvane::model {
namespace CORVANE_UNITY_ID {

// A compact summary of a request, enough to tell readings apart.
std::string show(const ChatRequest& r) {
  // Optional members are added only when set, so an absent config leaves no trace while an empty
  // one shows as "config":{}. The object sorts its names, so the order of these assignments
  // doesn't affect the text.
  nlohmann::json v = nlohmann::json::object();
  v["model"] = r.model;
  v["messages"] = messages_to_json(r.messages);
  v["stream"] = r.stream;
  if (r.config) {
    nlohmann::json c = nlohmann::json::object();
    if (r.config->max_tokens) c["max_tokens"] = *r.config->max_tokens;
    if (r.config->temperature) c["temperature"] = *r.config->temperature;
    if (r.config->top_p) c["top_p"] = *r.config->top_p;
    if (r.config->top_k) c["top_k"] = *r.config->top_k;
    if (r.config->stop) c["stop"] = *r.config->stop;
    if (r.config->reasoning_effort) c["reasoning_effort"] = *r.config->reasoning_effort;
    if (r.config->reasoning_mode) c["reasoning_mode"] = *r.config->reasoning_mode;
    v["config"] = c;
  }
  if (r.provider_config) v["provider_config"] = *r.provider_config;
  if (r.fallback) v["fallback"] = *r.fallback;
  if (r.x_cache) v["x-cache"] = cache_policy_to_json(*r.x_cache);
  if (r.x_shim) v["x-shim"] = shim_config_to_json(*r.x_shim);
  if (r.response_format) v["response_format"] = *r.response_format;
  return json::to_json_string(v);
}

std::string outcome(const std::expected<ChatRequest, json::JsonError>& r) {
  return r ? "ok " + show(*r) : json::read_error_text(r.error());
}

std::string read_value(std::string_view text) {
  auto value = json::parse_json(text);
  // The tables expect this text nowhere, so a row with malformed JSON shows up as a mismatch and
  // isn't taken for a reader's fault.
  if (!value) return "not JSON";
  return outcome(chat_request_from_json(std::move(*value)));
}

std::string read_text(std::string_view text) { return outcome(chat_request_from_text(text)); }

// The stream member was not in the input: show() writes it in each summary, and false is what an
// absent one reads as.
constexpr const char* kMinimal = R"(ok {"messages":[],"model":"m","stream":false})";

struct Case {
  const char* input;
  const char* value;  // outcome of the value reader
  const char* text;   // outcome of the text reader; null: same as the value reader's
};

TEST(ChatRequest, ReadsBothForms) {
  // Both the request and its config can be arrays with members by position. A request array may
  // stop after model and messages, but a config array needs its seven places, with null for unset
  // ones. Null counts as absent for the optional members, though not for stream, as Faults shows.
  // The integer temperature 1 is stored as a double and comes out as 1.0. An empty x-shim or
  // x-cache is still set, and shows its defaults.
  const Case cases[] = {
      {R"({"model":"m","messages":[]})", kMinimal, nullptr},
      {R"(["m",[]])", kMinimal, nullptr},
      {R"({"messages":[],"model":"m","temperature":2})", kMinimal, nullptr},  // top-level unknown: skipped
      {R"({"messages":[],"model":"m","config":null,"x-cache":null,"x-shim":null,"fallback":null,)"
       R"("provider_config":null,"response_format":null})",
       kMinimal, nullptr},
      {R"(["m",[],true,null,null,null,null,null,null])", R"(ok {"messages":[],"model":"m","stream":true})", nullptr},
      {R"({"model":"m","messages":[],"provider_config":"text","response_format":5,"fallback":[]})",
       R"(ok {"fallback":[],"messages":[],"model":"m","provider_config":"text","response_format":5,"stream":false})",
       nullptr},
      {R"({"model":"","messages":[{"role":"user"}],"stream":true})",
       R"(ok {"messages":[{"content":null,"role":"user"}],"model":"","stream":true})", nullptr},
      {R"({"model":"m","messages":[],"config":{"max_tokens":18446744073709551615,"temperature":1,"stop":[]}})",
       R"(ok {"config":{"max_tokens":18446744073709551615,"stop":[],"temperature":1.0},"messages":[],"model":"m","stream":false})",
       nullptr},
      {R"({"model":"m","messages":[],"config":[100,null,null,null,null,null,null]})",
       R"(ok {"config":{"max_tokens":100},"messages":[],"model":"m","stream":false})", nullptr},
      {R"({"model":"m","messages":[],"config":{}})", R"(ok {"config":{},"messages":[],"model":"m","stream":false})",
       nullptr},
      {R"({"model":"m","messages":[],"x-shim":[],"x-cache":{}})",
       R"(ok {"messages":[],"model":"m","stream":false,"x-cache":{"segments":[]},"x-shim":{"reasoning_capture":"off","structured_output":"auto","tool_calling":"auto"}})",
       nullptr},
      {R"({"model":"m","messages":[],"config":{"top_p":-0.5,"reasoning_effort":"extreme","reasoning_mode":""}})",
       R"(ok {"config":{"reasoning_effort":"extreme","reasoning_mode":"","top_p":-0.5},"messages":[],"model":"m","stream":false})",
       nullptr},
      // An escaped name is matched after decoding.
      {R"({"\u006dodel":"m","messages":[]})", kMinimal, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_value(c.input), c.value) << c.input;
    EXPECT_EQ(read_text(c.input), c.text ? c.text : c.value) << c.input;
  }
}

// Into a request the caller holds, as the body check reads a native body, with the document's end checked after.
std::string read_into(std::string_view text) {
  json::Tokenizer tok(text);
  ChatRequest out;
  // chat_request_into reads one value and leaves what follows, so finish() has to check for
  // trailing text. It runs only if the read succeeded, and in both cases the error is taken from
  // the tokenizer.
  if (!chat_request_into(tok, out) || !tok.finish()) return outcome(std::unexpected(tok.error()));
  return outcome(out);
}

TEST(ChatRequest, ReadingIntoAHeldRequestGivesWhatTheTextReaderGives) {
  const char* inputs[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"x"}],"name":"n"}],"stream":true,)"
      R"("config":{"max_tokens":5,"stop":["a"]},"provider_config":{"k":1},"fallback":["a/b"]})",
      R"(["m",[],true,null])",
      "{}",
      R"({"model":"m","messages":[],"model":"n"})",
      R"({"model":"m","messages":[{"role":1}]})",
      R"({"model":"m","messages":[]} trailing)",
      R"({"model":"m","messages":[)",
  };
  for (const char* input : inputs) EXPECT_EQ(read_into(input), read_text(input)) << input;
}

TEST(ChatRequest, Faults) {
  // A column is the number of characters consumed on the line plus one: {} has two, so its missing
  // field is at column 3. The ten-element array gives two messages because the value reader knows
  // the whole length, while the text reader stops at the comma after the ninth element, character
  // 44, hence column 45. 18446744073709551616 is one past the u64 maximum and is read as a double,
  // so it is a wrong type and not a wrong value; 1e3 is a double too, though whole.
  const Case cases[] = {
      {"{}", "missing field `model`", "missing field `model` at line 1 column 3"},
      {R"({"messages":[]})", "missing field `model`", "missing field `model` at line 1 column 16"},
      {R"({"model":"m"})", "missing field `messages`", "missing field `messages` at line 1 column 14"},
      {R"({"Model":"m","messages":[]})", "missing field `model`", "missing field `model` at line 1 column 28"},
      {"[]", "invalid length 0, expected struct ChatRequest with 9 elements",
       "invalid length 0, expected struct ChatRequest with 9 elements at line 1 column 3"},
      {R"(["m"])", "invalid length 1, expected struct ChatRequest with 9 elements",
       "invalid length 1, expected struct ChatRequest with 9 elements at line 1 column 6"},
      {R"(["m",[],false,null,null,null,null,null,null,null])", "invalid length 10, expected fewer elements in array",
       "trailing characters at line 1 column 45"},
      {R"(["m",[],null])", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean at line 1 column 13"},
      {"\"m\"", "invalid type: string \"m\", expected struct ChatRequest",
       "invalid type: string \"m\", expected struct ChatRequest at line 1 column 4"},
      {"null", "invalid type: null, expected struct ChatRequest",
       "invalid type: null, expected struct ChatRequest at line 1 column 5"},
      {R"({"model":"m","messages":[],"stream":null})", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean at line 1 column 41"},
      {R"({"model":null,"messages":[]})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 14"},
      {R"({"model":"m","messages":null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"model":"m","messages":[],"fallback":"x"})", "invalid type: string \"x\", expected a sequence",
       "invalid type: string \"x\", expected a sequence at line 1 column 42"},
      {R"({"model":"m","messages":[],"config":{"max_tokens":-1}})", "invalid value: integer `-1`, expected u64",
       "invalid value: integer `-1`, expected u64 at line 1 column 53"},
      {R"({"model":"m","messages":[],"config":{"max_tokens":100.0}})",
       "invalid type: floating point `100.0`, expected u64",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 56"},
      {R"({"model":"m","messages":[],"config":{"max_tokens":1.5}})", "invalid type: floating point `1.5`, expected u64",
       nullptr},
      {R"({"model":"m","messages":[],"config":{"max_tokens":1e3}})",
       "invalid type: floating point `1000.0`, expected u64", nullptr},
      {R"({"model":"m","messages":[],"config":{"max_tokens":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64", nullptr},
      {R"({"model":"m","messages":[],"config":{"stop":"x"}})", "invalid type: string \"x\", expected a sequence",
       nullptr},
      {R"({"model":"m","messages":[],"config":{"stop":["a",1]}})", "invalid type: integer `1`, expected a string",
       nullptr},
      {R"({"model":"m","messages":[],"config":{"reasoning_effort":1}})",
       "invalid type: integer `1`, expected a string", nullptr},
      {R"({"model":"m","messages":[],"config":{"temperature":"1"}})", "invalid type: string \"1\", expected f64",
       nullptr},
      {R"({"model":"m","messages":[],"config":[100]})", "invalid length 1, expected struct Config with 7 elements",
       nullptr},
      {R"({"model":"m","messages":[],"config":[1,null,null,null,null,null,null,null]})",
       "invalid length 8, expected fewer elements in array", "trailing characters"},
      {R"({"model":"m","messages":[],"config":true})", "invalid type: boolean `true`, expected struct Config",
       nullptr},
      {R"({"model":"m","messages":[7]})", "invalid type: integer `7`, expected struct Message", nullptr},
      {R"({"model":"m","messages":[["user"]]})", "invalid type: sequence, expected struct Message", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_value(c.input), c.value) << c.input;
    const std::string text = read_text(c.input);
    // Text errors end with their position; where the case gives none, the message is the value reader's.
    if (c.text != nullptr && std::string_view(c.text).find(" at line ") != std::string_view::npos) {
      EXPECT_EQ(text, c.text) << c.input;
    } else {
      const std::string want = c.text ? c.text : c.value;
      EXPECT_EQ(text.substr(0, want.size()), want) << c.input;
      EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
    }
  }
}

TEST(ChatRequest, DuplicateMemberInText) {
  // Only the text reader can see this, since a parsed object holds one member per name. The fault
  // comes before the second value is read: the text up to and including the colon of the second
  // model is 35 characters, hence column 36.
  EXPECT_EQ(read_text(R"({"model":"a","messages":[],"model":"b"})"),
            "duplicate field `model` at line 1 column 36");
  // A repeated unknown member is skipped both times.
  EXPECT_EQ(read_text(R"({"model":"m","messages":[],"x":1,"x":2})"), kMinimal);
}

TEST(ChatRequest, FirstFaultDependsOnReader) {
  // `config` sorts before `model`; in the document `model` comes first.
  const char* input = R"({"model":1,"messages":[],"config":{"max_tokens":-1}})";
  // With more than one fault in the input, the two readers may report different ones, so their
  // messages can be compared only for inputs with a single fault.
  EXPECT_EQ(read_value(input), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_text(input), "invalid type: integer `1`, expected a string at line 1 column 11");
}

TEST(ChatRequest, TextPositionsAcrossLines) {
  EXPECT_EQ(read_text("{\n  \"model\": \"m\",\n  \"messages\": [],\n  \"stream\": 1\n}"),
            "invalid type: integer `1`, expected a boolean at line 4 column 14");
  EXPECT_EQ(read_text(R"({"model":"m","messages":[]} x)"), "trailing characters at line 1 column 29");
  EXPECT_EQ(read_text(R"({"model":"m","messages":[]})" "\n\t "), kMinimal);
}

TEST(ChatRequest, TracksThePathOfTheFault) {
  struct Case {
    const char* input;
    const char* path;
  };
  const Case cases[] = {
      {R"({"model":"m","messages":[{"role":"user"},{"role":"user","tool_call_id":5}]})", "messages[1].tool_call_id"},
      {R"({"model":"m","messages":[],"config":{"stop":["a",2]}})", "config.stop[1]"},
      {R"({"model":"m","messages":[],"x-shim":{"tool_calling":"forced_tool"}})", "x-shim.tool_calling"},
  };
  for (const auto& c : cases) {
    json::Tokenizer tok(c.input);
    // Tracking has to be switched on before the read. The tokenizer is a local of its own because
    // the path is asked from it after the reader has failed. Array indexes in the path count from
    // 0, so messages[1] is the second message.
    tok.track_path(true);
    EXPECT_FALSE(chat_request_from_text(tok).has_value()) << c.input;
    EXPECT_EQ(tok.path(), c.path) << c.input;
  }
}

// Nesting in text: 127 open arrays and objects read, the 128th fails; a skipped member is only scanned.
TEST(ChatRequest, NestingLimitInText) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The request object is level 1, so provider_config may open 126 more.
  EXPECT_TRUE(chat_request_from_text(R"({"model":"m","messages":[],"provider_config":)" + nested(126) + "}"));
  // 45 characters come before the first bracket, so column 172 is the 127th bracket. With the
  // request object as level 1, that bracket would open level 128.
  EXPECT_EQ(read_text(R"({"model":"m","messages":[],"provider_config":)" + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 172");
  // The limit doesn't apply to an unknown member, because its value is skipped and not built.
  EXPECT_TRUE(chat_request_from_text(R"({"model":"m","messages":[],"unknown":)" + nested(5000) + "}"));
}

TEST(ChatRequest, MemberOrderDoesNotMatter) {
  const char* a = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi","name":"n"}],)"
                  R"("config":{"top_k":3,"stop":["x"]},"x-cache":{"key":"k","segments":[[1,"","turn"]]},"fallback":["b"]})";
  // Same request as a, with its members reordered and the positional forms swapped: config is an
  // array here, where the fourth place is top_k and the fifth is stop, and the segment is an
  // object. The segment leaves out the member that a gives as an empty string, so absent and empty
  // have to compare equal.
  const char* b = R"({"fallback":["b"],"x-cache":{"segments":[{"stability":"turn","upto_message":1}],"key":"k"},)"
                  R"("config":[null,null,null,3,["x"],null,null],"messages":[{"name":"n","content":"hi","role":"user"}],)"
                  R"("stream":true,"model":"m"})";
  auto ta = chat_request_from_text(a);
  auto tb = chat_request_from_text(b);
  auto va = chat_request_from_json(*json::parse_json(a));
  ASSERT_TRUE(ta && tb && va);
  EXPECT_EQ(*ta, *tb);
  EXPECT_EQ(*ta, *va);
}

TEST(ChatRequest, ValueReaderMovesLargeValues) {
  nlohmann::json big = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) big.push_back(std::string(1000, 'x'));
  nlohmann::json input = {{"model", "m"}, {"messages", nlohmann::json::array()}, {"provider_config", big}};
  // The address is taken from input, not from big, because building input copied big. It has to be
  // read before the move, as input is given up there. A copy on the way to provider_config would
  // put the 1000 characters in a new buffer with another address.
  const auto* buffer = input["provider_config"][0].get_ref<const std::string&>().data();
  auto r = chat_request_from_json(std::move(input));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r->provider_config)[0].get_ref<const std::string&>().data(), buffer);
}

TEST(ChatRequest, ConfigReadersOnTheirOwn) {
  auto empty = config_from_json(nlohmann::json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Config{});
  // The object form may leave out members, as the empty one above does, but the array form has to
  // fill its seven places.
  EXPECT_EQ(config_from_json(nlohmann::json::array({1})).error().message,
            "invalid length 1, expected struct Config with 7 elements");
  // The places are max_tokens, temperature, top_p, top_k and stop, then the two reasoning members.
  // The leading null leaves max_tokens unset, and the integer 1 is accepted for top_p and becomes
  // 1.0.
  json::Tokenizer tok(R"([null,0.5,1,2,["x"],"high","on"])");
  auto full = config_from_text(tok);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->top_p, 1.0);
  EXPECT_EQ(full->top_k, 2u);
  EXPECT_EQ(full->temperature, 0.5);
  EXPECT_FALSE(full->max_tokens);
  EXPECT_EQ(full->stop, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace corvane::model
