/*
 * Builds the errors an upstream attempt can end with and flattens them into the gateway error
 * handed on. The factories set a kind plus the fields that kind needs; admission_error picks one
 * from a policy verdict, and to_gateway_error later reads the kind to choose status and text. A
 * refusal travels as a small reason number, looked up in a fixed table only when its status or
 * message is wanted.
 */
#include "client/attempt_error.hpp"

#include <array>

namespace corvane::client {

using providers::GatewayError;

namespace {

struct RefusalRow {
  std::uint16_t status;
  std::string_view message;
};

// The position is the reason number, so reordering rows changes what is reported: reason 3 gives
// 400, reason 4 gives 503. The generic refusal has to stay last, because refusal_row falls back to
// the last row: reason 9 reads as row 5.
constexpr std::array<RefusalRow, 6> kRefusals{{
    {429, "provider attempt limit exceeded"},
    {429, "tenant attempt limit exceeded"},
    {429, "attempt budget exhausted"},
    {400, "attempt cannot be admitted under the active policy"},
    {503, "attempt policy coordinator unavailable"},
    {429, "attempt refused by policy"},
}};

// An index from a foreign policy outside the table reads as the generic refusal.
const RefusalRow& refusal_row(std::uint8_t reason) noexcept {
  return kRefusals[reason < kRefusals.size() ? reason : kRefusals.size() - 1];
}

}  // namespace

std::uint16_t refusal_status(std::uint8_t reason) noexcept { return refusal_row(reason).status; }
std::string_view refusal_message(std::uint8_t reason) noexcept { return refusal_row(reason).message; }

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

AttemptError AttemptError::refused(std::optional<Nanos> retry_after, std::uint8_t reason) {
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

// Nothing means that the verdict is neither a passed deadline nor a refusal, so there is no error
// to report.
std::optional<AttemptError> admission_error(const AdmissionVerdict& verdict) {
  if (std::holds_alternative<DeadlinePassed>(verdict)) return lifetime_expired_error();
  if (const auto* refused = std::get_if<AttemptRefused>(&verdict))
    return AttemptError::refused(refused->retry_after, refused->reason);
  return std::nullopt;
}

GatewayError to_gateway_error(const AttemptError& error) {
  switch (error.kind) {
    case AttemptError::Kind::Refused:
      return GatewayError::provider_error(refusal_status(error.reason), std::string(refusal_message(error.reason)),
                                          error.retry_after);
    case AttemptError::Kind::PolicyFailed:
      return GatewayError::provider_error(503, error.failure == PolicyFailure::ObservationFailed
                                                   ? "attempt policy observation failed"
                                                   : "attempt policy coordinator unavailable");
    // The other kinds built here already carry a complete gateway error. Refused and PolicyFailed
    // leave that field at its default, which is why they are worked out above.
    default:
      return error.error;
  }
}

}  // namespace corvane::client
