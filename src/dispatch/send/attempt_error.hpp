#pragma once
// The failure of one upstream attempt. Only the dispatch layer and the interactive chat turn it into what a client
// sees (to_gateway_error).
#include <cstdint>
#include <optional>
#include <string>

#include "dispatch/send/policy_port.hpp"
#include "gateway/gateway_error.hpp"

namespace corvane::dispatch::send {

struct AttemptError {
  enum class Kind : std::uint8_t {
    Upstream = 0,         // transport failure or an upstream error status
    Invalid = 1,          // the request cannot be built, the target is missing, the error body is too large
    TimedOut = 2,         // 504 "upstream attempt timed out"
    LifetimeExpired = 3,  // 504 "proxy logical request timed out"
    Refused = 4,          // the policy refused, or did not answer in time
    PolicyFailed = 5,     // a policy exchange failed or timed out
  };

  Kind kind = Kind::Upstream;
  gateway::GatewayError error;                                    // Upstream, Invalid, TimedOut, LifetimeExpired
  std::optional<client::Nanos> retry_after;                       // Refused
  std::uint8_t reason = 0;                                        // Refused: refusal table index
  PolicyFailure failure = PolicyFailure::CoordinatorUnavailable;  // PolicyFailed

  static AttemptError upstream(gateway::GatewayError e);
  static AttemptError invalid(gateway::GatewayError e);
  static AttemptError refused(std::optional<client::Nanos> retry_after, std::uint8_t reason);
  static AttemptError policy_failed(PolicyFailure failure);

  bool is(Kind k) const noexcept { return kind == k; }
  bool operator==(const AttemptError&) const = default;
};

AttemptError attempt_timed_out_error();
AttemptError lifetime_expired_error();
// A refusal or a passed deadline; an admission is no error and gives nothing.
std::optional<AttemptError> admission_error(const AdmissionVerdict& verdict);

inline constexpr std::string_view kMissingDispatchTarget = "missing prepared dispatch target";
inline constexpr std::string_view kAttemptTimedOut = "upstream attempt timed out";
inline constexpr std::string_view kLifetimeExpired = "proxy logical request timed out";
inline constexpr std::string_view kErrorBodyTimedOut = "upstream error body timed out";
inline constexpr std::string_view kBodyTooLarge = "upstream response body exceeds size limit";

// What a client sees: Refused as its table row with its retry-after, PolicyFailed as 503 with the failure's text,
// the other kinds' error unchanged.
gateway::GatewayError to_gateway_error(const AttemptError& error);

}  // namespace corvane::dispatch::send
