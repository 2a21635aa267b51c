/*
 * Checks the readers for shim settings and cache policies, each in two forms: one over a parsed
 * JSON value and one over a tokenizer. The tables push every input through both and compare the
 * results, with an extra column for the rows where the two word an error differently. Further
 * tests cover the names of the enum values and a cache segment read without its policy.
 */
#include "model/shim_cache.hpp"

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/record_error.hpp"
#include "json/write.hpp"

namespace corvane::model {
namespace CORVANE_UNITY_ID {

template <class T>
std::string outcome(const std::expected<T, json::JsonError>& r, nlohmann::json (*write)(const T&)) {
  return r ? json::to_json_string(write(*r)) : json::read_error_text(r.error());
}

// Value reader and text reader on the same input; the text reader's error position is cut off.
template <class T>
std::pair<std::string, std::string> both(std::string_view text,
                                         std::expected<T, json::JsonError> (*from_json)(nlohmann::json),
                                         std::expected<T, json::JsonError> (*from_text)(json::Tokenizer&),
                                         nlohmann::json (*write)(const T&)) {
  // The two readers work from separate parses of the same text, so the value reader can take its
  // value by move without affecting the other.
  auto value = json::parse_json(text);
  std::string v = value ? outcome(from_json(std::move(*value)), write) : "not JSON";
  json::Tokenizer tok(text);
  auto r = from_text(tok);
  // Three endings: a good read followed by leftover text gives the tokenizer's error, a good read
  // gives the written record, and a failed read gives its own error. Taking message alone is what
  // leaves the position out.
  std::string t = r && !tok.finish() ? tok.error().message : (r ? outcome(r, write) : r.error().message);
  return {v, t};
}

// An empty object, an empty array and any member left out all fall back to these values.
constexpr const char* kDefaults = R"({"reasoning_capture":"off","structured_output":"auto","tool_calling":"auto"})";

TEST(ShimConfig, Reads) {
  struct Case {
    const char* input;
    const char* value;
    const char* text;  // null: as the value reader
  };
  // Array positions are structured_output, tool_calling, reasoning_capture, and missing ones take
  // their defaults. Unknown names are refused, and names and variants are case-sensitive. A
  // variant may also be written as a map with exactly one name and a null value. The third column
  // is filled where the text reader stops at the token in front of it: a fourth array element is
  // "trailing characters" there, while the value reader can count and reports length 4.
  const Case cases[] = {
      {"{}", kDefaults, nullptr},
      {"[]", kDefaults, nullptr},
      {R"(["prompt"])", R"({"reasoning_capture":"off","structured_output":"prompt","tool_calling":"auto"})", nullptr},
      {R"(["native","prompt","forced_tool"])",
       R"({"reasoning_capture":"forced_tool","structured_output":"native","tool_calling":"prompt"})", nullptr},
      {R"({"reasoning_capture":{"forced_tool":null}})",
       R"({"reasoning_capture":"forced_tool","structured_output":"auto","tool_calling":"auto"})", nullptr},
      {R"({"reasoning_capture":{"forced_tool":1}})", "invalid type: integer `1`, expected unit", nullptr},
      {R"({"reasoning_capture":{"forced_tool":null,"off":null}})", "invalid value: map, expected map with a single key",
       "expected value"},
      {R"({"reasoning_capture":{}})", "invalid value: map, expected map with a single key", nullptr},
      {R"({"reasoning_capture":1})", "invalid type: integer `1`, expected string or map", "expected value"},
      {R"({"mode":"x"})",
       "unknown field `mode`, expected one of `structured_output`, `tool_calling`, `reasoning_capture`", nullptr},
      {R"({"Tool_calling":"auto"})",
       "unknown field `Tool_calling`, expected one of `structured_output`, `tool_calling`, `reasoning_capture`",
       nullptr},
      {R"({"tool_calling":"forced_tool"})",
       "unknown variant `forced_tool`, expected one of `auto`, `native`, `prompt`", nullptr},
      {R"({"structured_output":"Native"})",
       "unknown variant `Native`, expected one of `auto`, `native`, `forced_tool`, `prompt`", nullptr},
      {R"({"structured_output":"off"})",
       "unknown variant `off`, expected one of `auto`, `native`, `forced_tool`, `prompt`", nullptr},
      {R"({"reasoning_capture":"on"})", "unknown variant `on`, expected `off` or `forced_tool`", nullptr},
      {R"({"structured_output":null})", "invalid type: null, expected string or map", "expected value"},
      {R"(["auto","auto","off","x"])", "invalid length 4, expected fewer elements in array", "trailing characters"},
      {"null", "invalid type: null, expected struct Config", nullptr},
  };
  for (const auto& c : cases) {
    auto [v, t] = both<ShimConfig>(c.input, shim_config_from_json, shim_config_from_text, shim_config_to_json);
    EXPECT_EQ(v, c.value) << c.input;
    // A null in the text column means that both readers must give the same result.
    EXPECT_EQ(t, c.text ? c.text : c.value) << c.input;
  }
}

TEST(CachePolicy, Reads) {
  struct Case {
    const char* input;
    const char* value;
    const char* text;
  };
  // A policy array holds segments, then key; a segment array holds upto_message, label, stability.
  // That is why [[[0,"sys","static"]]] has three brackets: policy, list, segment. A missing label
  // becomes "", so [1] passes over it and fails at index 2, the stability, reporting length 2 just
  // as [1,"l"] does. A null key counts as absent, but null segments or a null label are errors.
  // Unknown members are ignored here, unlike in the shim settings. Counts must be whole and not
  // negative, and even 2.0 is refused.
  const Case cases[] = {
      {"{}", R"({"segments":[]})", nullptr},
      {"[]", R"({"segments":[]})", nullptr},
      {R"({"key":null,"other":1})", R"({"segments":[]})", nullptr},
      {R"({"key":"k","segments":[{"upto_message":3,"stability":"session"}]})",
       R"({"key":"k","segments":[{"label":"","stability":"session","upto_message":3}]})", nullptr},
      {R"([[[0,"sys","static"]]])", R"({"segments":[{"label":"sys","stability":"static","upto_message":0}]})",
       nullptr},
      {R"([[],"k"])", R"({"key":"k","segments":[]})", nullptr},
      {R"({"segments":[{"upto_message":1,"stability":"turn","x":true}]})",
       R"({"segments":[{"label":"","stability":"turn","upto_message":1}]})", nullptr},
      {R"({"segments":[{"upto_message":1,"stability":{"turn":null}}]})",
       R"({"segments":[{"label":"","stability":"turn","upto_message":1}]})", nullptr},
      {R"({"segments":null})", "invalid type: null, expected a sequence", nullptr},
      {R"({"key":5})", "invalid type: integer `5`, expected a string", nullptr},
      {R"([[],"k",1])", "invalid length 3, expected fewer elements in array", "trailing characters"},
      {R"({"segments":[{"upto_message":2.0,"stability":"turn"}]})", "invalid type: floating point `2.0`, expected usize",
       nullptr},
      {R"({"segments":[{"upto_message":-1,"stability":"turn"}]})", "invalid value: integer `-1`, expected usize",
       nullptr},
      {R"({"segments":[{"upto_message":"2","stability":"turn"}]})", "invalid type: string \"2\", expected usize",
       nullptr},
      {R"({"segments":[{"label":"x"}]})", "missing field `upto_message`", nullptr},
      {R"({"segments":[{"upto_message":1}]})", "missing field `stability`", nullptr},
      {R"({"segments":[{"upto_message":1,"label":null,"stability":"turn"}]})", "invalid type: null, expected a string",
       nullptr},
      {R"({"segments":[{"upto_message":1,"stability":"Turn"}]})",
       "unknown variant `Turn`, expected one of `static`, `session`, `turn`", nullptr},
      {R"({"segments":[[]]})", "invalid length 0, expected struct CacheSegment with 3 elements", nullptr},
      {R"({"segments":[[1]]})", "invalid length 2, expected struct CacheSegment with 3 elements", nullptr},
      {R"({"segments":[[1,"l"]]})", "invalid length 2, expected struct CacheSegment with 3 elements", nullptr},
      {R"({"segments":[[1,"l","turn",0]]})", "invalid length 4, expected fewer elements in array",
       "trailing characters"},
      {"\"k\"", "invalid type: string \"k\", expected struct CachePolicy", nullptr},
  };
  for (const auto& c : cases) {
    auto [v, t] = both<CachePolicy>(c.input, cache_policy_from_json, cache_policy_from_text, cache_policy_to_json);
    EXPECT_EQ(v, c.value) << c.input;
    EXPECT_EQ(t, c.text ? c.text : c.value) << c.input;
  }
}

TEST(ShimCacheEnums, NamesBothWays) {
  EXPECT_EQ(structured_output_to_json(StructuredOutput::forced_tool), "forced_tool");
  // Two enumerators are spelled differently in JSON: automatic is "auto", and static_prefix below
  // is "static".
  EXPECT_EQ(tool_calling_to_json(ToolCalling::automatic), "auto");
  EXPECT_EQ(reasoning_capture_to_json(ReasoningCapture::off), "off");
  EXPECT_EQ(stability_to_json(Stability::static_prefix), "static");
  EXPECT_EQ(structured_output_from_json("prompt"), StructuredOutput::prompt);
  EXPECT_EQ(tool_calling_from_json({{"native", nullptr}}), ToolCalling::native);
  EXPECT_EQ(reasoning_capture_from_json("forced_tool"), ReasoningCapture::forced_tool);
  EXPECT_EQ(stability_from_json("session"), Stability::session);
  // A variant can be a string or a one-name map, but not an array that holds the name.
  EXPECT_FALSE(stability_from_json(nlohmann::json::array({"turn"})));
  json::Tokenizer tok(R"({"turn":null})");
  // The map form has to work from text as well as from a parsed value.
  EXPECT_EQ(json::read_text_as<Stability>(tok), Stability::turn);
}

TEST(CacheSegment, OnItsOwn) {
  // An explicit empty label is accepted and written back as "".
  auto s = cache_segment_from_json(nlohmann::json::array({4, "", "static"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(json::to_json_string(cache_segment_to_json(*s)), R"({"label":"","stability":"static","upto_message":4})");
  json::Tokenizer tok(R"({"stability":"turn","upto_message":18446744073709551615})");
  auto big = cache_segment_from_text(tok);
  ASSERT_TRUE(big) << big.error().to_string();
  // The input is the largest 64-bit count, so this passes where size_t has 64 bits and shows that
  // the text reader takes the full range without rounding.
  EXPECT_EQ(big->upto_message, SIZE_MAX);
}

}  // namespace
}  // namespace corvane::model
