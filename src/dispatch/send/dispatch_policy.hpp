#pragma once
// The request's attempt-policy handle seen through the send's policy port.
#include <memory>

#include "dispatch/attempt_policy.hpp"
#include "dispatch/send/policy_port.hpp"

namespace corvane::dispatch::send {

// One admitted try of the dispatch policy. Dropping the last reference releases it unless it was settled.
class DispatchAdmission final : public AttemptAdmission {
 public:
  explicit DispatchAdmission(std::shared_ptr<dispatch::AdmittedAttempt> attempt) : attempt_(std::move(attempt)) {}

  boost::asio::awaitable<PolicyResult> observe_status(std::uint16_t status) override;
  boost::asio::awaitable<PolicyResult> report_outcome(const UsageReport& report) override;
  boost::asio::awaitable<PolicyResult> report_settlement(Settlement settlement) override;
  std::optional<PolicyResult> try_observe_status(std::uint16_t status) override;
  std::optional<PolicyResult> try_report_outcome(const UsageReport& report) override;
  std::optional<PolicyResult> try_report_settlement(Settlement settlement) override;
  bool reads_usage() const override;
  std::uint8_t outcome_pending(bool completed) override;
  void release_once() override;
  void observe_stream_record(StreamRecordRef record) override;
  void observe_stream_payload(std::string_view payload) override;

  const std::shared_ptr<dispatch::AdmittedAttempt>& attempt() const noexcept { return attempt_; }

 private:
  std::shared_ptr<dispatch::AdmittedAttempt> attempt_;
};

class DispatchPolicyContext final : public AttemptPolicyContext {
 public:
  explicit DispatchPolicyContext(dispatch::AttemptPolicyHandle handle) : handle_(std::move(handle)) {}

  bool deadline_reached() const override;
  // The model goes as the caller label and the attempt kind as the client tag.
  boost::asio::awaitable<AdmissionVerdict> submit_attempt(const AttemptSubmission& submission) override;
  std::optional<AdmissionVerdict> try_submit_attempt(const AttemptSubmission& submission) override;

 private:
  dispatch::AttemptPolicyHandle handle_;
};

}  // namespace corvane::dispatch::send
