/*
 * Checks the steps between an upstream body and the answer or error handed on: the JSON complexity
 * check, the failure class and error for a body that could not be taken, and the reading of error
 * objects and usage. The two chat functions are expected to differ where an answer carries no
 * usage: chat_response_or_error adds zeroed cache members, while chat_answer_or_error leaves usage
 * out. A small text append helper is tested last.
 */
#include "streaming/payload_checks.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::streaming {

using gateway::GatewayError;
using gateway::TransportError;
using gateway::TransportErrorKind;

namespace CORVANE_UNITY_ID {

using nlohmann::json;

TEST(ParseUpstreamJson, OnlyComplexityFails) {
  // A true result does not mean the text is valid JSON, just that no complexity limit was passed.
  EXPECT_TRUE(parse_upstream_json("{")) << "a syntax error is the caller's to report";
  EXPECT_TRUE(parse_upstream_json("not json"));
  EXPECT_TRUE(parse_upstream_json("[DONE]"));
  EXPECT_TRUE(parse_upstream_json("{\"a\":[1,2,3]}"));
  EXPECT_TRUE(parse_upstream_json(std::string(127, '[') + std::string(127, ']')));
  const auto deep = parse_upstream_json(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), GatewayError::stream("upstream JSON exceeds complexity limit"));
  // The loop's 20000 zeros, the last one and the array make 20002 values, with no nesting inside
  // the array, so it is the count and not the depth that fails.
  std::string wide = "[";
  for (int i = 0; i < 20000; ++i) wide += "0,";
  wide += "0]";
  EXPECT_FALSE(parse_upstream_json(wide)) << "more than 16384 nodes";
}

TEST(UpstreamBodyError, Table) {
  // ReadFailed is the one case given a transport error, whose text ends up in the message.
  const auto [c0, e0] = upstream_body_error(UpstreamBodyFailure::ReadFailed,
                                            TransportError{TransportErrorKind::Body, "connection reset", 0});
  EXPECT_EQ(c0, AttemptFailureClass::Transport);
  EXPECT_EQ(e0.display(), "HTTP error: error reading response body: connection reset");
  const auto [c1, e1] = upstream_body_error(UpstreamBodyFailure::TooLarge);
  EXPECT_EQ(c1, AttemptFailureClass::LimitExceeded);
  EXPECT_EQ(e1, GatewayError::provider_error(502, "upstream response body exceeds size limit"));
  const auto [c2, e2] = upstream_body_error(UpstreamBodyFailure::TimedOut);
  EXPECT_EQ(c2, AttemptFailureClass::TimedOut);
  EXPECT_EQ(e2, GatewayError::provider_error(504, "upstream response body timed out"));
  const auto [c3, e3] = upstream_body_error(UpstreamBodyFailure::TooComplex);
  EXPECT_EQ(c3, AttemptFailureClass::LimitExceeded);
  EXPECT_EQ(e3.display(), "provider error (502): upstream JSON exceeds complexity limit");
  EXPECT_EQ(status_error(400, "speech streaming is not supported"),
            GatewayError::provider_error(400, "speech streaming is not supported"));
}

TEST(ChatResponseOrError, ErrorObjects) {
  struct Case {
    const char* name;
    json answer;
    std::uint16_t status;
    std::string body;
  };
  // A whole code that fits an error status is used as it is, 429 for example. A code that is
  // negative, fractional, a text or missing gives 400. Two whole codes give 502 instead: 200
  // because it means success, and 65936 because it is past 65535; cut to 16 bits it would be 65936
  // - 65536 = 400 and pass for a real status.
  const std::vector<Case> cases = {
      {"array", json::array({1}), 502, "invalid upstream response shape"},
      {"text", "oops", 502, "invalid upstream response shape"},
      {"code without message", {{"error", {{"code", 429}}}}, 429, "unknown error"},
      {"text code", {{"error", {{"code", "429"}, {"message", "slow down"}}}}, 400, "slow down"},
      {"empty message stays empty", {{"error", {{"message", ""}}}}, 400, ""},
      {"message not text", {{"error", {{"message", 5}, {"code", 503}}}}, 503, "unknown error"},
      {"error is a text", {{"error", "boom"}}, 400, "unknown error"},
      {"negative code", {{"error", {{"code", -1}, {"message", "m"}}}}, 400, "m"},
      {"fractional code", {{"error", {{"code", 429.5}, {"message", "m"}}}}, 400, "m"},
      {"success code in an error", {{"error", {{"code", 200}, {"message", "m"}}}}, 502, "m"},
      {"code past 16 bits", {{"error", {{"code", 65936}, {"message", "m"}}}}, 502, "m"},
  };
  for (const auto& c : cases) {
    const auto r = chat_response_or_error(c.answer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), GatewayError::provider_error(c.status, c.body)) << c.name;
  }
}

TEST(ChatAnswerOrError, AnAnswerCarryingNoUsageIsGivenNone) {
  EXPECT_EQ(chat_answer_or_error(json{{"error", {{"message", "m"}}}}).error(), GatewayError::provider_error(400, "m"));
  EXPECT_EQ(chat_answer_or_error(json::array()).error(),
            GatewayError::provider_error(502, "invalid upstream response shape"));
  // An answer that carries no usage object counted nothing: it is given none.
  for (const std::optional<json>& usage : {std::optional<json>(), std::optional<json>(nullptr),
                                           std::optional<json>("none"), std::optional<json>(json::array({1}))}) {
    // A null error does not make the answer an error. An empty optional leaves usage out entirely,
    // which is a different input from a null usage.
    json answer{{"error", nullptr}, {"id", "x"}};
    if (usage) answer["usage"] = *usage;
    const auto plain = chat_answer_or_error(answer);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->contains("usage")) << *plain;
    EXPECT_EQ((*plain)["id"], "x");
  }
  // One it carries is normalised as any answer's is.
  const json carried{{"usage", {{"prompt_tokens", 100}, {"prompt_tokens_details", {{"cached_tokens", 80}}}}}};
  EXPECT_EQ(*chat_answer_or_error(carried), *chat_response_or_error(carried));
  // An empty object still counts as carried usage, so it is given the zeroed members, unlike the
  // null and the text above.
  const auto empty = chat_answer_or_error(json{{"usage", json::object()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["usage"], (json{{"cache_read_tokens", 0}, {"cache_write_tokens", 0}, {"uncached_input_tokens", 0}}));
}

TEST(ChatResponseOrError, NormalAnswersGetCacheMembers) {
  const auto plain = chat_response_or_error(json{{"error", nullptr}, {"id", "x"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["usage"], (json{{"cache_read_tokens", 0}, {"cache_write_tokens", 0}, {"uncached_input_tokens", 0}}));
  EXPECT_EQ((*plain)["id"], "x");

  const auto cached = chat_response_or_error(
      json{{"usage", {{"prompt_tokens", 100}, {"completion_tokens", 5}, {"prompt_tokens_details", {{"cached_tokens", 80}}}}}});
  ASSERT_TRUE(cached);
  const json& u = (*cached)["usage"];
  EXPECT_EQ(u["cache_read_tokens"], 80);
  EXPECT_EQ(u["cache_write_tokens"], 0);
  // The 100 prompt tokens include the 80 cached ones, so 100 - 80 = 20 are uncached.
  EXPECT_EQ(u["uncached_input_tokens"], 20);
  EXPECT_EQ(u["prompt_tokens"], 100);

  const auto over = chat_response_or_error(
      json{{"usage", {{"prompt_tokens", 100}, {"prompt_tokens_details", {{"cached_tokens", 120}}}}}});
  EXPECT_EQ((*over)["usage"]["uncached_input_tokens"], 0) << "never negative";

  // In this form input_tokens leaves out the cached tokens, so the 10 stands as it is; taking off
  // the 100 read would wrongly leave 0.
  const auto anthropic = chat_response_or_error(
      json{{"usage", {{"input_tokens", 10}, {"cache_read_input_tokens", 100}, {"cache_creation_input_tokens", 20}}}});
  EXPECT_EQ((*anthropic)["usage"]["uncached_input_tokens"], 10);
  EXPECT_EQ((*anthropic)["usage"]["cache_write_tokens"], 20);
}

TEST(JsonStringAppend, AppendsOrReplaces) {
  // Null and the number 5 are replaced by the new text; a value that is already a text is
  // extended.
  json v = nullptr;
  json_string_append(v, "ab");
  EXPECT_EQ(v, "ab");
  json_string_append(v, "cd");
  EXPECT_EQ(v, "abcd");
  json n = 5;
  json_string_append(n, "x");
  EXPECT_EQ(n, "x");
}

}  // namespace
}  // namespace corvane::streaming
