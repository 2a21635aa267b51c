#pragma once
// What an admitted attempt leaves behind: its priced usage and, once, how it ended, each report bounded so that a
// slow or absent coordinator costs an attempt at most the policy timeout; and the provider's circuit breaker told
// whether the attempt failed.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "client/upstream_client.hpp"
#include "dispatch/send/attempt_error.hpp"
#include "dispatch/send/policy_port.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "runtime/stop_signal.hpp"

namespace corvane::providers {
class Provider;
}

namespace corvane::dispatch::send {

// Nothing when the report was abandoned at the limit: the earlier of now + `policy_timeout` and
// `attempt_deadline`. A report that completes without waiting keeps its result even past the limit.
boost::asio::awaitable<std::optional<PolicyResult>> with_policy_deadline(client::Nanos policy_timeout,
                                                                         client::SteadyTime attempt_deadline,
                                                                         boost::asio::awaitable<PolicyResult> report);

// Success, or PolicyFailed (an abandoned report is "coordinator unavailable").
using BookkeepingResult = std::expected<void, AttemptError>;

// The once-only settlement; without an admission nothing happens. End kind 0 means completed; the usage code is
// read from the admission before the report starts.
boost::asio::awaitable<BookkeepingResult> settle_attempt(client::Nanos policy_timeout,
                                                         client::SteadyTime attempt_deadline,
                                                         AttemptAdmission* admission, std::uint8_t end_kind,
                                                         std::uint16_t status);

// What settle_attempt gives when the settlement needs no wait, else nothing, and nothing was settled (it is then
// awaited with settle_attempt).
std::optional<BookkeepingResult> settle_attempt_at_hand(client::Nanos policy_timeout, AttemptAdmission* admission,
                                                        std::uint8_t end_kind, std::uint16_t status);

// The answer's priced usage; the answer itself is not changed. No admission, no usage member, or usage that is not
// an object: success without a report.
boost::asio::awaitable<BookkeepingResult> report_attempt_outcome(client::Nanos policy_timeout,
                                                                 client::SteadyTime attempt_deadline,
                                                                 const gateway::ReplayScope& target,
                                                                 const nlohmann::json& answer,
                                                                 AttemptAdmission* admission);

// What report_attempt_outcome gives when the report needs no wait, else nothing, and nothing was reported (it is
// then awaited with report_attempt_outcome).
std::optional<BookkeepingResult> report_attempt_outcome_at_hand(client::Nanos policy_timeout,
                                                                const gateway::ReplayScope& target,
                                                                const nlohmann::json& answer,
                                                                AttemptAdmission* admission);

// The same two for an answer read into its typed form, for an admission that reads no usage (reads_usage() false):
// the report is then only made, empty, when the answer's usage is an object (`has_usage`).
std::optional<BookkeepingResult> report_unread_outcome_at_hand(client::Nanos policy_timeout, bool has_usage,
                                                               AttemptAdmission* admission);
boost::asio::awaitable<BookkeepingResult> report_unread_outcome(client::Nanos policy_timeout,
                                                                client::SteadyTime attempt_deadline, bool has_usage,
                                                                AttemptAdmission* admission);

// The same for raw body bytes, read under the upstream JSON budget; a body that is not JSON or exceeds the budget
// reports nothing.
boost::asio::awaitable<BookkeepingResult> report_attempt_outcome_from_body(client::Nanos policy_timeout,
                                                                           client::SteadyTime attempt_deadline,
                                                                           const gateway::ReplayScope& target,
                                                                           std::string_view body,
                                                                           AttemptAdmission* admission);

// The relay's forms: the report under the policy limit races the consumer's stop signal, neither preferred. The
// report first gives its result (nothing when it was abandoned at the limit); the signal first gives ReportStopped,
// the report is dropped and no flag of the admission changes. A report the policy takes without waiting, while the
// signal has not come, wins either way and is made without a race. The caller reads the usage code and prices the
// usage before it calls them.
struct ReportStopped {
  bool operator==(const ReportStopped&) const = default;
};
using StoppableReport = std::variant<std::optional<PolicyResult>, ReportStopped>;

// Their result when the policy takes the report without waiting and the signal has not come, made at once;
// nothing when they would have to race, and then nothing was reported.
std::optional<StoppableReport> settle_attempt_at_hand_unless_stopped(client::Nanos policy_timeout,
                                                                     AttemptAdmission& admission,
                                                                     Settlement settlement, runtime::StopSignal& stop);
std::optional<StoppableReport> report_usage_at_hand_unless_stopped(client::Nanos policy_timeout,
                                                                   AttemptAdmission& admission,
                                                                   const UsageReport& usage, runtime::StopSignal& stop);

boost::asio::awaitable<StoppableReport> settle_attempt_unless_stopped(client::Nanos policy_timeout,
                                                                      client::SteadyTime attempt_deadline,
                                                                      AdmissionRef admission, Settlement settlement,
                                                                      runtime::StopSignal& stop);
boost::asio::awaitable<StoppableReport> report_usage_unless_stopped(client::Nanos policy_timeout,
                                                                    client::SteadyTime attempt_deadline,
                                                                    AdmissionRef admission, UsageReport usage,
                                                                    runtime::StopSignal& stop);

// The callable through which a streamed try's stream state hands its records to the policy. It holds its own
// reference to the admission; calling it forwards one record and never waits. The called-once form lets go of the
// admission afterwards.
class AdmissionHook {
 public:
  explicit AdmissionHook(AdmissionRef admission) : admission_(std::move(admission)) {}

  template <class Record>
  void operator()(const Record& record) const {
    if (admission_) admission_->observe_stream_record(StreamRecordRef::of(record));
  }
  template <class Record>
  void call_once(const Record& record) && {
    (*this)(record);
    admission_.reset();
  }

  bool holds_admission() const noexcept { return admission_ != nullptr; }

 private:
  AdmissionRef admission_;
};

AdmissionHook admission_hook_new(AdmissionRef admission);

// Tells the client's breaker (if any) how an attempt of `provider` ended: success closes, a counted failure
// (transport errors, provider errors 500/502/503/504/529) joins the window, anything else is recorded uncounted.
void breaker_hook(const client::UpstreamClient& client, const providers::Provider& provider,
                  const gateway::GatewayError* error);

}  // namespace corvane::dispatch::send
