/*
 * Checks the two steps that turn a failed attempt into the proxy's answer.
 * attempt_error_from_outcome gives an outcome a gateway error with a status and text, and
 * dispatch_error_to_proxy_error then recognises some of these errors by kind, status and exact
 * text. The wording is therefore part of the contract between the two steps, and a changed text
 * would alter the mapping. Errors are mostly compared through the show overloads, which turn them
 * into text.
 */
#include "dispatch/dispatch_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using gateway::GatewayError;

// GatewayError has no equality of its own (its transport member has none): compare what matters here.
std::string show(const GatewayError& e) {
  // The delay is added only when there is one, so an error without a delay and one with a delay of
  // zero give different texts.
  std::string out = e.display();
  if (e.retry_after) out += " retry-after " + std::to_string(e.retry_after->count()) + "ns";
  return out;
}

std::string show(const ProxyError& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, GatewayError>) {
          return "gateway " + show(v);
        } else if constexpr (std::is_same_v<V, RateLimited>) {
          return "rate_limited " + std::to_string(v.retry_after.count());
        } else if constexpr (std::is_same_v<V, Overloaded>) {
          return "overloaded " + std::to_string(v.retry_after.count());
        } else {
          // This branch takes whatever the three before it do not name, so a further alternative
          // of the variant would also be shown as a request time-out.
          return "request_timeout";
        }
      },
      e);
}

TEST(RefusalTable, RowsAndOutOfRangeReason) {
  // The position in the table is the reason number, so the order of the rows is part of what is
  // checked.
  const std::pair<std::uint16_t, std::string_view> want[] = {
      {429, "provider attempt limit exceeded"},
      {429, "tenant attempt limit exceeded"},
      {429, "attempt budget exhausted"},
      {400, "attempt cannot be admitted under the active policy"},
      {503, "attempt policy coordinator unavailable"},
      {429, "attempt refused by policy"},
  };
  for (std::uint8_t r = 0; r < 6; ++r) {
    EXPECT_EQ(refusal_status(r), want[r].first);
    EXPECT_EQ(refusal_message(r), want[r].second);
  }
  // A reason beyond the table gets the same text as the last row instead of reading past the end.
  EXPECT_EQ(refusal_message(200), "attempt refused by policy");
}

TEST(AttemptErrorFromOutcome, EachVariant) {
  const auto upstream = GatewayError::provider_error(500, "boom");
  EXPECT_EQ(show(attempt_error_from_outcome(UpstreamFailure{upstream})), show(upstream));
  EXPECT_EQ(show(attempt_error_from_outcome(DeadlineExceeded{deadline_exceeded_error()})), show(GatewayError::provider_error(504, "proxy logical request timed out")));
  EXPECT_EQ(attempt_error_from_outcome(BodyTimeout{body_timeout_error()}).display(),
            "provider error (504): upstream response body timed out");
  // Reason 3 picks the 400 row, and the delay of the refusal is carried over into the error.
  EXPECT_EQ(show(attempt_error_from_outcome(Refused{AttemptRefusal{2500ms, 3}})), show(GatewayError::provider_error(400, "attempt cannot be admitted under the active policy", 2500ms)));
  EXPECT_EQ(show(attempt_error_from_outcome(Refused{AttemptRefusal{std::nullopt, 4}})), show(GatewayError::provider_error(503, "attempt policy coordinator unavailable")));
  // The flag tells the two policy failures apart: true means the observation failed, false that
  // the coordinator was unavailable. Both have status 503, so only the text differs.
  EXPECT_EQ(show(attempt_error_from_outcome(PolicyFailure{true})), show(GatewayError::provider_error(503, "attempt policy observation failed")));
  EXPECT_EQ(show(attempt_error_from_outcome(PolicyFailure{false})), show(GatewayError::provider_error(503, "attempt policy coordinator unavailable")));

  // A streamed answer's failure: the policy kind that was recorded, or the stream's own error unchanged.
  using client::StreamFailure;
  EXPECT_EQ(show(attempt_error_from_outcome(StreamFailure(client::PolicyFailure::ObservationFailed))), show(GatewayError::provider_error(503, "attempt policy observation failed")));
  EXPECT_EQ(show(attempt_error_from_outcome(StreamFailure(client::PolicyFailure::CoordinatorUnavailable))), show(GatewayError::provider_error(503, "attempt policy coordinator unavailable")));
  EXPECT_EQ(show(attempt_error_from_outcome(StreamFailure(GatewayError::stream("cut short")))), "stream error: cut short");
}

TEST(DispatchErrorToProxyError, MappingTable) {
  struct Case {
    const char* name;
    GatewayError error;
    ProxyError want;
  };
  const auto unchanged = [](GatewayError e) { return ProxyError(e); };
  // A 429 becomes RateLimited only if it carries a delay. Of the 503 errors only the unavailable
  // coordinator becomes Overloaded, and its delay is the 1500ms passed in by the caller. The
  // logical time-out needs both status 504 and the exact text: one extra full stop or a status of
  // 500 leaves the error unchanged.
  const Case cases[] = {
      {"429 with retry-after", GatewayError::provider_error(429, "slow down", 7s), RateLimited{7s}},
      {"429 without retry-after", GatewayError::provider_error(429, "slow down"),
       unchanged(GatewayError::provider_error(429, "slow down"))},
      {"coordinator unavailable", policy_failure_error(false), Overloaded{1500ms}},
      {"observation failed", policy_failure_error(true), unchanged(policy_failure_error(true))},
      {"other 503", GatewayError::provider_error(503, "busy"), unchanged(GatewayError::provider_error(503, "busy"))},
      {"logical time-out", deadline_exceeded_error(), RequestTimeout{}},
      {"504 one character off", GatewayError::provider_error(504, "proxy logical request timed out."),
       unchanged(GatewayError::provider_error(504, "proxy logical request timed out."))},
      {"logical text with another status", GatewayError::provider_error(500, "proxy logical request timed out"),
       unchanged(GatewayError::provider_error(500, "proxy logical request timed out"))},
      {"stream error with the same text", GatewayError::stream("attempt policy coordinator unavailable"),
       unchanged(GatewayError::stream("attempt policy coordinator unavailable"))},
      {"provider refusal row 0", attempt_refusal_error(AttemptRefusal{3s, 0}), RateLimited{3s}},
      {"missing model", GatewayError::missing_model(), unchanged(GatewayError::missing_model())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(dispatch_error_to_proxy_error(c.error, 1500ms)), show(c.want)) << c.name;
  }
  // The largest millisecond count does not fit once converted to nanoseconds, so the delay must
  // stop at the largest nanosecond value and not overflow.
  EXPECT_EQ(show(dispatch_error_to_proxy_error(policy_failure_error(false), std::chrono::milliseconds::max())),
            show(ProxyError(Overloaded{std::chrono::nanoseconds::max()})));
}

TEST(DispatchErrorToProxyError, PolicyTexts) {
  // Not every text from the attempt errors counts as a policy text: a failed observation and a
  // body time-out are left out.
  EXPECT_TRUE(is_policy_error_text("attempt budget exhausted"));
  EXPECT_TRUE(is_policy_error_text("proxy logical request timed out"));
  EXPECT_FALSE(is_policy_error_text("attempt policy observation failed"));
  EXPECT_FALSE(is_policy_error_text("upstream response body timed out"));
}

}  // namespace
}  // namespace corvane::dispatch
