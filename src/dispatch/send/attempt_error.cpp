/*
 * Builds the failure values of one upstream attempt and turns them into the gateway error a client
 * sees. Each factory sets the kind and only the fields that kind uses; the others keep their
 * defaults, so the kind must be read before a field is relied on. Policy verdicts enter through
 * admission_error, and to_gateway_error is the way out.
 */
#include "dispatch/send/attempt_error.hpp"

#include "dispatch/dispatch_error.hpp"

namespace corvane::dispatch::send {

using gateway::GatewayError;

AttemptError AttemptError::upstream(GatewayError e) {
  AttemptError out;
  out.kind = Kind::Upstream;
  out.error = std::move(e);
  return out;
}

AttemptError AttemptError::invalid(GatewayError e) {
  AttemptError out;
  out.kind = Kind::Invalid;
  out.error = std::move(e);
  return out;
}

AttemptError AttemptError::refused(std::optional<client::Nanos> retry_after, std::uint8_t reason) {
  AttemptError out;
  out.kind = Kind::Refused;
  out.retry_after = retry_after;
  out.reason = reason;
  return out;
}

AttemptError AttemptError::policy_failed(PolicyFailure failure) {
  AttemptError out;
  out.kind = Kind::PolicyFailed;
  out.failure = failure;
  return out;
}

AttemptError attempt_timed_out_error() {
  AttemptError out;
  out.kind = AttemptError::Kind::TimedOut;
  out.error = GatewayError::provider_error(504, std::string(kAttemptTimedOut));
  return out;
}

AttemptError lifetime_expired_error() {
  AttemptError out;
  out.kind = AttemptError::Kind::LifetimeExpired;
  out.error = GatewayError::provider_error(504, std::string(kLifetimeExpired));
  return out;
}

// Nothing means that the verdict holds an AdmissionRef, so a caller may then take it with
// std::get.
std::optional<AttemptError> admission_error(const AdmissionVerdict& verdict) {
  if (std::holds_alternative<DeadlinePassed>(verdict)) return lifetime_expired_error();
  if (const auto* refused = std::get_if<AttemptRefused>(&verdict))
    return AttemptError::refused(refused->retry_after, refused->reason);
  return std::nullopt;
}

// Refused and PolicyFailed leave `error` at its default, so their client error is made here; a new
// kind that does the same needs its own case.
GatewayError to_gateway_error(const AttemptError& error) {
  switch (error.kind) {
    case AttemptError::Kind::Refused:
      return dispatch::attempt_refusal_error(dispatch::AttemptRefusal{error.retry_after, error.reason});
    case AttemptError::Kind::PolicyFailed:
      return dispatch::policy_failure_error(error.failure == PolicyFailure::ObservationFailed);
    default:
      return error.error;
  }
}

}  // namespace corvane::dispatch::send
