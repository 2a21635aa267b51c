/*
 * Tells the policy's admission how an upstream attempt ended and what usage its answer had, within
 * the policy's time and the attempt's deadline. The at-hand functions try to finish a report
 * without waiting and give nothing when it must wait; the coroutines try that path first and start
 * a waiting report only then. A waiting report races a timer in with_policy_deadline, and
 * to_bookkeeping turns what comes back into success or a policy error. The unless-stopped pairs
 * also race a stop signal and hand the caller the raw outcome. A null admission, where one may be
 * passed, means there is nobody to tell and counts as success. Apart from all this, breaker_hook
 * records an attempt's outcome in the client's circuit breaker.
 */
#include "dispatch/send/attempt_bookkeeping.hpp"

#include <chrono>
#include <random>
#include <utility>
#include <variant>

#include "dispatch/send/attempt_usage.hpp"
#include "gateway/breaker.hpp"
#include "json/bounded.hpp"
#include "providers/provider.hpp"
#include "runtime/select.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch::send {

using gateway::breaker_counts_as_failure;
using gateway::breaker_record_outcome;
using gateway::breaker_record_success;
using gateway::GatewayError;
using gateway::ReplayScope;

namespace asio = boost::asio;

// Gives the report's own result, success or error, when it finishes in time. Nothing means that
// time ran out or could not be measured, so a caller can tell a policy that answered with an error
// from one that did not answer.
asio::awaitable<std::optional<PolicyResult>> with_policy_deadline(client::Nanos policy_timeout,
                                                                  client::SteadyTime attempt_deadline,
                                                                  asio::awaitable<PolicyResult> report) {
  const auto policy_instant = client::deadline_after(policy_timeout);
  if (!policy_instant) co_return std::nullopt;
  // The policy's time never extends the attempt: with a policy timeout of 50 ms and 20 ms left to
  // the attempt, the wait ends after 20 ms.
  const client::SteadyTime limit = client::earlier_deadline(*policy_instant, attempt_deadline);
  // The report starts first, so one that needs no wait wins over a timer that has already expired.
  auto timer = runtime::sleep_until(limit);
  auto outcome = co_await runtime::first_of(std::move(report), std::move(timer));
  // The index follows the argument order of first_of: 0 is the report, anything else the timer.
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

namespace {

// False when the policy's time cannot even be measured: with_policy_deadline gives up without running the report.
bool policy_time_measurable(client::Nanos policy_timeout) {
  return client::deadline_after(policy_timeout).has_value();
}

// Folds two layers into one. With no outer value the policy gave no answer in time, which becomes
// CoordinatorUnavailable; an inner error is the policy's own answer and is passed on as it is;
// otherwise the bookkeeping succeeded.
BookkeepingResult to_bookkeeping(const std::optional<PolicyResult>& result) {
  if (!result) return std::unexpected(AttemptError::policy_failed(PolicyFailure::CoordinatorUnavailable));
  if (!*result) return std::unexpected(AttemptError::policy_failed(result->error()));
  return {};
}

}  // namespace

// An empty optional means that the report has to wait and settle_attempt must make it; a value,
// even an error, is the finished answer. The attempt's deadline is not needed here, because a
// report that finishes at once wins even over an expired timer.
std::optional<BookkeepingResult> settle_attempt_at_hand(client::Nanos policy_timeout, AttemptAdmission* admission,
                                                        std::uint8_t end_kind, std::uint16_t status) {
  if (admission == nullptr) return BookkeepingResult{};
  const Settlement settlement{end_kind, admission->outcome_pending(end_kind == 0), status};
  // A report that needs no wait wins the race settle_attempt runs, so it is taken as it is.
  if (!policy_time_measurable(policy_timeout)) return to_bookkeeping(std::nullopt);
  if (auto ready = admission->try_report_settlement(settlement)) return to_bookkeeping(*ready);
  return std::nullopt;
}

asio::awaitable<BookkeepingResult> settle_attempt(client::Nanos policy_timeout, client::SteadyTime attempt_deadline,
                                                  AttemptAdmission* admission, std::uint8_t end_kind,
                                                  std::uint16_t status) {
  if (auto ready = settle_attempt_at_hand(policy_timeout, admission, end_kind, status)) co_return std::move(*ready);
  // The admission is not null here, since the at-hand call answers a null one with success. The
  // settlement is built again from the same arguments because the at-hand call returns no copy of
  // it.
  const Settlement settlement{end_kind, admission->outcome_pending(end_kind == 0), status};
  auto report = admission->report_settlement(settlement);
  const auto result = co_await with_policy_deadline(policy_timeout, attempt_deadline, std::move(report));
  co_return to_bookkeeping(result);
}

namespace {

// The usage report of `answer` (pointing into `canonical`), or nothing when there is none to make.
std::optional<UsageReport> outcome_report(const ReplayScope& target, const nlohmann::json& answer,
                                          AttemptAdmission& admission,
                                          std::optional<usage::CanonicalUsage>& canonical) {
  // An answer without usage makes no report at all, which differs from the empty report below.
  if (usage::response_usage(target.wire, answer) == nullptr) return std::nullopt;
  UsageReport usage;
  // An admission that does not read usage still gets a report, with its fields left at their
  // defaults, so it learns that the answer had usage without the cost of reading it.
  if (admission.reads_usage()) {
    canonical = usage::usage_from_response(target.wire, answer);
    attach_usage_cost(target, canonical->usage);
    // The report holds a pointer, not a copy, so the caller's `canonical` must stay in place and
    // unchanged until the report has been made.
    usage = UsageReport{&canonical->usage, canonical->from_answer, canonical->counts_present, canonical->all_zero};
  }
  return usage;
}

}  // namespace

namespace {

// `usage` nothing: there is no report to make.
std::optional<BookkeepingResult> report_at_hand(client::Nanos policy_timeout, const std::optional<UsageReport>& usage,
                                                AttemptAdmission& admission) {
  if (!usage) return BookkeepingResult{};
  // A report that needs no wait wins the race report_attempt_outcome runs, so it is taken as it is.
  if (!policy_time_measurable(policy_timeout)) return to_bookkeeping(std::nullopt);
  if (auto ready = admission.try_report_outcome(*usage)) return to_bookkeeping(*ready);
  return std::nullopt;
}

// The usage is taken by value, but what it points to and the admission are only borrowed: both
// must outlive the wait.
asio::awaitable<BookkeepingResult> report_waited(client::Nanos policy_timeout, client::SteadyTime attempt_deadline,
                                                 UsageReport usage, AttemptAdmission& admission) {
  auto report = admission.report_outcome(usage);
  const auto result = co_await with_policy_deadline(policy_timeout, attempt_deadline, std::move(report));
  co_return to_bookkeeping(result);
}

// The report of an answer whose usage the admission does not read: an empty one when the answer has a usage object.
std::optional<UsageReport> unread_report(bool has_usage) {
  return has_usage ? std::optional<UsageReport>(UsageReport{}) : std::nullopt;
}

}  // namespace

std::optional<BookkeepingResult> report_attempt_outcome_at_hand(client::Nanos policy_timeout,
                                                                const ReplayScope& target,
                                                                const nlohmann::json& answer,
                                                                AttemptAdmission* admission) {
  if (admission == nullptr) return BookkeepingResult{};
  std::optional<usage::CanonicalUsage> canonical;
  return report_at_hand(policy_timeout, outcome_report(target, answer, *admission, canonical), *admission);
}

asio::awaitable<BookkeepingResult> report_attempt_outcome(client::Nanos policy_timeout,
                                                          client::SteadyTime attempt_deadline,
                                                          const ReplayScope& target, const nlohmann::json& answer,
                                                          AttemptAdmission* admission) {
  if (auto ready = report_attempt_outcome_at_hand(policy_timeout, target, answer, admission)) {
    co_return std::move(*ready);
  }
  // The at-hand call kept its canonical usage in a local that is gone by now, so the usage is read
  // again into this coroutine's frame, where it lives until the wait ends.
  std::optional<usage::CanonicalUsage> canonical;
  const auto usage = outcome_report(target, answer, *admission, canonical);
  // `usage` has a value here: without one, the at-hand call would have returned success and ended
  // this coroutine.
  auto waiting = report_waited(policy_timeout, attempt_deadline, *usage, *admission);
  BookkeepingResult result = co_await std::move(waiting);
  co_return result;
}

std::optional<BookkeepingResult> report_unread_outcome_at_hand(client::Nanos policy_timeout, bool has_usage,
                                                               AttemptAdmission* admission) {
  if (admission == nullptr) return BookkeepingResult{};
  return report_at_hand(policy_timeout, unread_report(has_usage), *admission);
}

asio::awaitable<BookkeepingResult> report_unread_outcome(client::Nanos policy_timeout,
                                                         client::SteadyTime attempt_deadline, bool has_usage,
                                                         AttemptAdmission* admission) {
  if (auto ready = report_unread_outcome_at_hand(policy_timeout, has_usage, admission)) co_return std::move(*ready);
  // Only an answer with usage and a non-null admission get this far, as the at-hand call finishes
  // the other cases. That is why the empty report is made without looking at `has_usage` again.
  auto waiting = report_waited(policy_timeout, attempt_deadline, UsageReport{}, *admission);
  BookkeepingResult result = co_await std::move(waiting);
  co_return result;
}

asio::awaitable<BookkeepingResult> report_attempt_outcome_from_body(client::Nanos policy_timeout,
                                                                    client::SteadyTime attempt_deadline,
                                                                    const ReplayScope& target, std::string_view body,
                                                                    AttemptAdmission* admission) {
  auto parsed = json::json_from_slice_bounded(body, json::UPSTREAM_JSON_BUDGET);
  // A body that does not parse, or goes over the JSON budget, yields no usage to report and counts
  // as success rather than as a policy failure.
  if (!parsed) co_return BookkeepingResult{};
  // The parsed answer is passed by reference, so it has to stay in this frame until the awaited
  // report is done.
  auto result = co_await report_attempt_outcome(policy_timeout, attempt_deadline, target, *parsed, admission);
  co_return result;
}

namespace {

// Each thread seeds its own generator on first use, so calls need no lock. The generator's values
// run from 1 to 2147483646, as many odd as even, so the low bit favours neither side over a full
// period.
bool coin_flip() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return (gen() & 1U) != 0;
}

// Losing to the report is the usual end of this wait: it answers false then instead of throwing.
asio::awaitable<bool> stopped(runtime::StopSignal& stop) { co_return co_await stop.wait_fired(); }

// Neither branch is preferred: the one started first wins when both can finish without waiting.
asio::awaitable<StoppableReport> race_stop(client::Nanos policy_timeout, client::SteadyTime attempt_deadline,
                                           asio::awaitable<PolicyResult> report, runtime::StopSignal& stop) {
  // The deadline wraps the report alone. When it expires, the race is won by an empty report
  // result, which stays distinct from ReportStopped.
  auto bounded = with_policy_deadline(policy_timeout, attempt_deadline, std::move(report));
  auto stopping = stopped(stop);
  if (coin_flip()) {
    auto outcome = co_await runtime::first_of(std::move(bounded), std::move(stopping));
    if (outcome.index() == 0) co_return StoppableReport(std::get<0>(std::move(outcome)));
    co_return StoppableReport(ReportStopped{});
  }
  // The arguments are swapped here, so the report is index 1 and the stop index 0, the reverse of
  // the branch above.
  auto outcome = co_await runtime::first_of(std::move(stopping), std::move(bounded));
  if (outcome.index() == 1) co_return StoppableReport(std::get<1>(std::move(outcome)));
  co_return StoppableReport(ReportStopped{});
}

// What race_stop gives when the policy takes the report without waiting and the stop has not come: the stop's wait
// could only suspend then, so the report wins in either order, with no race run. Nothing otherwise, and nothing
// was reported: the race decides.
template <class TryReport>
std::optional<StoppableReport> report_at_hand_unless_stopped(client::Nanos policy_timeout, runtime::StopSignal& stop,
                                                             TryReport&& try_report) {
  // Checked before the report is tried: once the stop has fired, both sides may be ready, and the
  // coin in race_stop has to choose between them. Trying the report first would let it win each
  // time.
  if (stop.triggered()) return std::nullopt;
  // This is a finished answer holding an empty report result, the same value the race gives when
  // the time cannot be measured. A bare nullopt would instead tell the caller to run the race.
  if (!policy_time_measurable(policy_timeout)) return StoppableReport(std::optional<PolicyResult>());
  if (std::optional<PolicyResult> ready = try_report()) return StoppableReport(std::move(ready));
  return std::nullopt;
}

// Takes the admission reference by value, so the coroutine's frame holds it for as long as the
// report runs.
asio::awaitable<PolicyResult> settlement_report(AdmissionRef admission, Settlement settlement) {
  auto result = co_await admission->report_settlement(settlement);
  co_return result;
}

// Holds the admission reference in its frame as settlement_report does, but the usage behind the
// report's pointer still belongs to the caller and must outlive the report.
asio::awaitable<PolicyResult> usage_report(AdmissionRef admission, UsageReport usage) {
  auto result = co_await admission->report_outcome(usage);
  co_return result;
}

}  // namespace

std::optional<StoppableReport> settle_attempt_at_hand_unless_stopped(client::Nanos policy_timeout,
                                                                     AttemptAdmission& admission,
                                                                     Settlement settlement, runtime::StopSignal& stop) {
  return report_at_hand_unless_stopped(policy_timeout, stop,
                                       [&] { return admission.try_report_settlement(settlement); });
}

std::optional<StoppableReport> report_usage_at_hand_unless_stopped(client::Nanos policy_timeout,
                                                                   AttemptAdmission& admission,
                                                                   const UsageReport& usage,
                                                                   runtime::StopSignal& stop) {
  return report_at_hand_unless_stopped(policy_timeout, stop, [&] { return admission.try_report_outcome(usage); });
}

asio::awaitable<StoppableReport> settle_attempt_unless_stopped(client::Nanos policy_timeout,
                                                               client::SteadyTime attempt_deadline,
                                                               AdmissionRef admission, Settlement settlement,
                                                               runtime::StopSignal& stop) {
  if (auto ready = settle_attempt_at_hand_unless_stopped(policy_timeout, *admission, settlement, stop)) {
    co_return std::move(*ready);
  }
  // The reference is moved only now, because the at-hand attempt above still needs it.
  auto report = settlement_report(std::move(admission), settlement);
  auto outcome = co_await race_stop(policy_timeout, attempt_deadline, std::move(report), stop);
  co_return outcome;
}

asio::awaitable<StoppableReport> report_usage_unless_stopped(client::Nanos policy_timeout,
                                                             client::SteadyTime attempt_deadline,
                                                             AdmissionRef admission, UsageReport usage,
                                                             runtime::StopSignal& stop) {
  if (auto ready = report_usage_at_hand_unless_stopped(policy_timeout, *admission, usage, stop)) {
    co_return std::move(*ready);
  }
  auto report = usage_report(std::move(admission), usage);
  auto outcome = co_await race_stop(policy_timeout, attempt_deadline, std::move(report), stop);
  co_return outcome;
}

AdmissionHook admission_hook_new(AdmissionRef admission) { return AdmissionHook(std::move(admission)); }

// A null `error` means the attempt succeeded. A client without a circuit breaker records nothing.
void breaker_hook(const client::UpstreamClient& client, const providers::Provider& provider,
                  const GatewayError* error) {
  if (!client.circuit_breaker) return;
  // Outcomes are recorded under the provider's name, so attempts through the same provider add to
  // one record.
  const std::string_view key = provider.name();
  if (error == nullptr) {
    breaker_record_success(*client.circuit_breaker, key);
    return;
  }
  // An error is passed on even when it does not count as a failure; the flag tells the breaker
  // which kind it was.
  breaker_record_outcome(*client.circuit_breaker, key, breaker_counts_as_failure(*error),
                         std::chrono::steady_clock::now());
}

}  // namespace corvane::dispatch::send
