#pragma once
// Why an attempt produced no answer, its conversion to the chat library's error, and the errors the HTTP layer
// answers with statuses of its own. Pure functions.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "client/policy_failure.hpp"
#include "dispatch/attempt_policy.hpp"
#include "gateway/gateway_error.hpp"

namespace corvane::dispatch {

inline constexpr std::string_view kLogicalTimeout = "proxy logical request timed out";
inline constexpr std::string_view kBodyTimeout = "upstream response body timed out";

struct UpstreamFailure {
  gateway::GatewayError error;  // the only failure the breaker records and the fallback loop retries
};
struct ProcessingFailure {
  gateway::GatewayError error;
};
struct BodyTimeout {
  gateway::GatewayError error;
};
struct DeadlineExceeded {
  gateway::GatewayError error;
};
struct Refused {
  AttemptRefusal refusal;
};
struct PolicyFailure {
  bool observation = false;  // false: the coordinator was unavailable; true: an observation failed
};
using AttemptFailure =
    std::variant<UpstreamFailure, ProcessingFailure, BodyTimeout, DeadlineExceeded, Refused, PolicyFailure>;

// 504 "proxy logical request timed out" / 504 "upstream response body timed out", no retry-after.
gateway::GatewayError deadline_exceeded_error();
gateway::GatewayError body_timeout_error();

// ProviderError with the refusal row's status and message and the refusal's retry-after.
gateway::GatewayError attempt_refusal_error(const AttemptRefusal& refusal);
// 503 without retry-after: "attempt policy coordinator unavailable" (false) or "... observation failed" (true).
gateway::GatewayError policy_failure_error(bool observation);
gateway::GatewayError policy_error_to_gateway(PolicyError error);
gateway::GatewayError attempt_error_from_outcome(const AttemptFailure& failure);
// A streamed answer's failure: a policy failure becomes its 503, an error passes unchanged.
gateway::GatewayError attempt_error_from_outcome(const client::StreamFailure& failure);

// What the proxy's error responses receive from a chat handler.
struct RateLimited {  // 429 "rate_limited" with a retry-after header
  std::chrono::nanoseconds retry_after{};
  bool operator==(const RateLimited&) const = default;
};
struct Overloaded {  // 503 "overloaded" with a retry-after header
  std::chrono::nanoseconds retry_after{};
  bool operator==(const Overloaded&) const = default;
};
struct RequestTimeout {  // 504
  bool operator==(const RequestTimeout&) const = default;
};
using ProxyError = std::variant<gateway::GatewayError, RateLimited, Overloaded, RequestTimeout>;

// 429 with a retry-after -> RateLimited; 503 "attempt policy coordinator unavailable" -> Overloaded with the queue
// timeout; 504 "proxy logical request timed out" -> RequestTimeout; anything else unchanged.
ProxyError dispatch_error_to_proxy_error(gateway::GatewayError error, std::chrono::milliseconds queue_timeout);

// True for a body that the streaming entry maps too: one of the six refusal messages or the logical time-out.
bool is_policy_error_text(std::string_view body) noexcept;

}  // namespace corvane::dispatch
