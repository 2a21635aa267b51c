/*
 * Adapts the dispatch policy to the interfaces the send uses. Arguments are converted on the way
 * in and results on the way out, while the shared attempt or the request's handle does the work.
 * Each report and the submission exist in two forms: the try form answers at once or gives
 * nothing, and the awaitable form is for the case where it gave nothing.
 */
#include "dispatch/send/dispatch_policy.hpp"

#include <string>

namespace corvane::dispatch::send {

namespace asio = boost::asio;

namespace {

// ObservationFailed keeps its identity; whatever else the policy reports becomes
// CoordinatorUnavailable.
PolicyResult from_dispatch(const dispatch::PolicyResult& result) {
  if (result) return {};
  return std::unexpected(result.error() == dispatch::PolicyError::ObservationFailed
                             ? PolicyFailure::ObservationFailed
                             : PolicyFailure::CoordinatorUnavailable);
}

// An empty result means the policy would have to wait, and it must stay distinct from a failure:
// the caller then uses the awaitable form.
std::optional<PolicyResult> from_dispatch(const std::optional<dispatch::PolicyResult>& result) {
  if (!result) return std::nullopt;
  return from_dispatch(*result);
}

// The flags go by position: from_answer, counts_present, all_zero. The usage pointer is passed on
// as it is, so the JSON behind it must outlive the report.
dispatch::UsageReport dispatch_usage(const UsageReport& report) {
  return dispatch::UsageReport{
      report.usage,
      {static_cast<std::uint8_t>(report.from_answer), static_cast<std::uint8_t>(report.counts_present),
       static_cast<std::uint8_t>(report.all_zero)}};
}

// The third field is 0 here: end kind 1, usage code 2 and status 503 become {1, 2, 0, 503}.
dispatch::SettlementCode settlement_code(Settlement settlement) {
  return dispatch::SettlementCode{settlement.end_kind, settlement.usage_code, 0, settlement.status};
}

// The outcome is taken by value so that the attempt's reference can be moved into the new
// admission.
AdmissionVerdict verdict_of(dispatch::SubmitOutcome outcome) {
  if (auto* admitted = std::get_if<std::shared_ptr<dispatch::AdmittedAttempt>>(&outcome))
    return AdmissionVerdict(std::make_shared<DispatchAdmission>(std::move(*admitted)));
  if (const auto* refusal = std::get_if<dispatch::AttemptRefusal>(&outcome))
    return AdmissionVerdict(AttemptRefused{refusal->retry_after, refusal->reason});
  return AdmissionVerdict(DeadlinePassed{});
}

}  // namespace

asio::awaitable<PolicyResult> DispatchAdmission::observe_status(std::uint16_t status) {
  const auto result = co_await dispatch::policy_observe_status(attempt_, status);
  co_return from_dispatch(result);
}

asio::awaitable<PolicyResult> DispatchAdmission::report_outcome(const UsageReport& report) {
  // Kept in the coroutine frame so that it lives until the awaited report ends; `report` itself is
  // a reference and is read only once this coroutine is awaited.
  const dispatch::UsageReport usage = dispatch_usage(report);
  const auto result = co_await dispatch::policy_report_outcome(attempt_, usage);
  co_return from_dispatch(result);
}

asio::awaitable<PolicyResult> DispatchAdmission::report_settlement(Settlement settlement) {
  const dispatch::SettlementCode code = settlement_code(settlement);
  const auto result = co_await dispatch::policy_report_settlement(attempt_, code);
  co_return from_dispatch(result);
}

std::optional<PolicyResult> DispatchAdmission::try_observe_status(std::uint16_t status) {
  return from_dispatch(dispatch::policy_try_observe_status(*attempt_, status));
}

std::optional<PolicyResult> DispatchAdmission::try_report_outcome(const UsageReport& report) {
  return from_dispatch(dispatch::policy_try_report_outcome(*attempt_, dispatch_usage(report)));
}

std::optional<PolicyResult> DispatchAdmission::try_report_settlement(Settlement settlement) {
  return from_dispatch(dispatch::policy_try_report_settlement(*attempt_, settlement_code(settlement)));
}

bool DispatchAdmission::reads_usage() const { return attempt_->policy()->reads_usage(); }

std::uint8_t DispatchAdmission::outcome_pending(bool completed) {
  // Its kind 1 gives 1 and kind 0 gives 2: a completed try without a usage report is code 1.
  return dispatch::policy_outcome_pending(*attempt_, completed ? 1 : 0);
}

void DispatchAdmission::release_once() { (void)dispatch::policy_release_once(*attempt_); }

void DispatchAdmission::observe_stream_record(StreamRecordRef record) {
  dispatch::policy_observe_stream_record(*attempt_, record);
}

void DispatchAdmission::observe_stream_payload(std::string_view payload) {
  attempt_->policy()->observe_stream_payload(attempt_->descriptor(), payload);
}

bool DispatchPolicyContext::deadline_reached() const { return dispatch::policy_deadline_reached(handle_); }

asio::awaitable<AdmissionVerdict> DispatchPolicyContext::submit_attempt(const AttemptSubmission& submission) {
  // Own copies, as the submission only borrows its text and this call may wait; target and body
  // are still borrowed, so the caller must keep them alive until the verdict.
  std::string model(submission.model);
  std::string url(submission.url);
  const auto kind = static_cast<std::uint8_t>(submission.kind);
  auto outcome = co_await dispatch::policy_submit_attempt(handle_, submission.target, std::move(model), std::move(url),
                                                          submission.body, kind, submission.body_text_size);
  co_return verdict_of(std::move(outcome));
}

std::optional<AdmissionVerdict> DispatchPolicyContext::try_submit_attempt(const AttemptSubmission& submission) {
  auto outcome = dispatch::policy_try_submit_attempt(handle_, submission.target, submission.model, submission.url,
                                                     submission.body, static_cast<std::uint8_t>(submission.kind),
                                                     submission.body_text_size);
  if (!outcome) return std::nullopt;
  return verdict_of(std::move(*outcome));
}

}  // namespace corvane::dispatch::send
