/*
 * Turns the typed failures of a dispatch into gateway errors, and those into the proxy's errors.
 * The small builders fix a status and a text for each failure, and both attempt_error_from_outcome
 * overloads go through them or pass on an error they already hold. dispatch_error_to_proxy_error
 * later recognises some of these errors by status and text alone, so the builders and its tests
 * must use the same constants.
 */
#include "dispatch/dispatch_error.hpp"

#include <string>
#include <type_traits>

namespace corvane::dispatch {

using gateway::GatewayError;

GatewayError deadline_exceeded_error() { return GatewayError::provider_error(504, std::string(kLogicalTimeout)); }

GatewayError body_timeout_error() { return GatewayError::provider_error(504, std::string(kBodyTimeout)); }

GatewayError attempt_refusal_error(const AttemptRefusal& refusal) {
  return GatewayError::provider_error(refusal_status(refusal.reason), std::string(refusal_message(refusal.reason)),
                                      refusal.retry_after);
}

GatewayError policy_failure_error(bool observation) {
  return GatewayError::provider_error(503, std::string(observation ? kObservationFailed : kCoordinatorUnavailable));
}

GatewayError policy_error_to_gateway(PolicyError error) {
  return policy_failure_error(error == PolicyError::ObservationFailed);
}

// The last branch takes every other alternative, so a new one must have an error member that
// converts to GatewayError or this does not compile.
GatewayError attempt_error_from_outcome(const AttemptFailure& failure) {
  return std::visit(
      [](const auto& f) -> GatewayError {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Refused>) {
          return attempt_refusal_error(f.refusal);
        } else if constexpr (std::is_same_v<F, PolicyFailure>) {
          return policy_failure_error(f.observation);
        } else {
          return f.error;
        }
      },
      failure);
}

GatewayError attempt_error_from_outcome(const client::StreamFailure& failure) {
  if (const auto* policy = std::get_if<client::PolicyFailure>(&failure)) {
    return policy_failure_error(*policy == client::PolicyFailure::ObservationFailed);
  }
  return std::get<GatewayError>(failure);
}

ProxyError dispatch_error_to_proxy_error(GatewayError error, std::chrono::milliseconds queue_timeout) {
  if (error.kind == GatewayError::Kind::ProviderError) {
    // A 429 without a retry time is returned unchanged at the end, as RateLimited needs one.
    if (error.status == 429 && error.retry_after) return RateLimited{*error.retry_after};
    if (error.status == 503 && error.text == kCoordinatorUnavailable) {
      // Milliseconds become nanoseconds by multiplying by 1000000, which would overflow above this
      // bound; longer timeouts are capped, while 30000 ms gives 30000000000 ns.
      constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
      return Overloaded{queue_timeout >= kLongest ? std::chrono::nanoseconds::max()
                                                  : std::chrono::nanoseconds(queue_timeout)};
    }
    if (error.status == 504 && error.text == kLogicalTimeout) return RequestTimeout{};
  }
  return error;
}

// Only a body equal to a whole text matches. The loop covers reason codes 0 to 5, so a code above
// that is not recognised here.
bool is_policy_error_text(std::string_view body) noexcept {
  if (body == kLogicalTimeout) return true;
  for (std::uint8_t reason = 0; reason <= 5; ++reason) {
    if (body == refusal_message(reason)) return true;
  }
  return false;
}

}  // namespace corvane::dispatch
