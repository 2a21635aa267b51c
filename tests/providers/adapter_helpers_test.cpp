#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/reasoning_effort.hpp"
#include "providers/text_parts.hpp"
#include "providers/upstream_error.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using nlohmann::json;

TEST(UpstreamErrorMessage, StatusOnlyFromAnErrorCodeAndNeverASuccess) {
  struct Case {
    const char* body;
    std::optional<std::pair<std::uint16_t, std::string>> error;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"([{"error":{"code":429}}])", std::nullopt},
      {R"({"error":{"code":"rate_limit_exceeded"}})", {{400, "unknown error"}}},
      {R"({"error":{"message":"slow down","code":429}})", {{429, "slow down"}}},
      {R"({"error":{"message":"gone","code":599}})", {{599, "gone"}}},
      // 65965 must not become its low 16 bits (429), nor 0 and 200 a success.
      {R"({"error":{"message":"m","code":65965}})", {{502, "m"}}},
      {R"({"error":{"message":"m","code":65936}})", {{502, "m"}}},
      {R"({"error":{"message":"m","code":0}})", {{502, "m"}}},
      {R"({"error":{"message":"m","code":200}})", {{502, "m"}}},
      {R"({"error":{"message":"m","code":-5}})", {{400, "m"}}},
      {R"({"error":{"message":"m","code":429.5}})", {{400, "m"}}},
      {R"({"error":{"message":7}})", {{400, "unknown error"}}},
      {R"({"error":"boom"})", {{400, "unknown error"}}},
  };
  for (const auto& c : cases) {
    const auto error = upstream_error_message(json::parse(c.body));
    ASSERT_EQ(error.has_value(), c.error.has_value()) << c.body;
    if (!error) continue;
    EXPECT_EQ(*error, GatewayError::provider_error(c.error->first, c.error->second)) << c.body;
    EXPECT_FALSE(error->retry_after.has_value());
  }
}

TEST(ParseReasoningEffort, ExactWordsAndTheRaise) {
  struct Case {
    std::string_view word;
    std::string_view plain;
    std::string_view raised;
  };
  const Case cases[] = {
      {"none", "none", "none"},     {"minimal", "minimal", "low"}, {"low", "low", "medium"},
      {"medium", "medium", "high"}, {"high", "high", "xhigh"},     {"xhigh", "xhigh", "max"},
      {"max", "max", "max"},        {"HIGH", "medium", "high"},    {"", "medium", "high"},
      {" low", "medium", "high"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_reasoning_effort(c.word, false), c.plain) << c.word;
    EXPECT_EQ(parse_reasoning_effort(c.word, true), c.raised) << c.word;
  }
}

TEST(TextParts, InputTextPartsBecomeTextPartsAndNothingElseChanges) {
  const json parts = json::parse(
      R"([{"type":"input_text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"INPUT_TEXT","text":"b"},)"
      R"({"type":"image_url","image_url":{"url":"u"}},"loose",{"text":"no type"}])");
  EXPECT_EQ(text_parts_typed(parts, "text"),
            json::parse(R"([{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},)"
                        R"({"type":"INPUT_TEXT","text":"b"},{"type":"image_url","image_url":{"url":"u"}},"loose",)"
                        R"({"text":"no type"}])"));
  EXPECT_EQ(text_parts_typed(json("plain"), "text"), json("plain"));
  EXPECT_EQ(text_parts_typed(json{{"type", "input_text"}}, "text"), (json{{"type", "input_text"}}));
  EXPECT_EQ(text_part("hi").dump(), R"({"text":"hi","type":"text"})");
}

}  // namespace
}  // namespace corvane::providers
