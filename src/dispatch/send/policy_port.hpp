#pragma once
// What the send needs of the request's attempt policy: admit one try, hear its status, its usage and how it ended,
// and let it go. The dispatch policy implements these two interfaces (dispatch_policy.hpp); tests script them.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "client/policy_failure.hpp"
#include "client/upstream_client.hpp"
#include "dispatch/stream_record.hpp"
#include "gateway/replay_scope.hpp"

namespace corvane::dispatch::send {

using client::PolicyFailure;

// Accepted, or the policy's failure.
using PolicyResult = std::expected<void, PolicyFailure>;

// How a try ended, as the policy's `Settled` observation carries it.
struct Settlement {
  std::uint8_t end_kind = 0;    // 0 completed, 1 error status, 2 no usable answer, 3 unary error, 4 stream failed
  std::uint8_t usage_code = 0;  // 0 usage reported, 1 completed without a report, 2 otherwise
  std::uint16_t status = 0;     // the HTTP status for end kind 1, else 0

  bool operator==(const Settlement&) const = default;
};

// The priced usage of one answer and the three flags that came with it.
struct UsageReport {
  const nlohmann::json* usage = nullptr;
  bool from_answer = true;
  bool counts_present = false;
  bool all_zero = false;
};

// One admitted try. Shared between the sender and, for streams, the relay; every operation is safe from any task.
// Implementations release the try with the policy (once) when the last holder drops it unsettled.
class AttemptAdmission {
 public:
  virtual ~AttemptAdmission() = default;

  virtual boost::asio::awaitable<PolicyResult> observe_status(std::uint16_t status) = 0;
  // Sets the usage-reported flag when accepted; every call reaches the policy.
  virtual boost::asio::awaitable<PolicyResult> report_outcome(const UsageReport& report) = 0;
  // Accepted at once without a report when already settled; sets the settled flag only when accepted.
  virtual boost::asio::awaitable<PolicyResult> report_settlement(Settlement settlement) = 0;
  // The three reports' results when the policy gives them without waiting; otherwise nothing, and no trace, as the
  // awaitable form is then used. The defaults always defer.
  virtual std::optional<PolicyResult> try_observe_status(std::uint16_t /*status*/) { return std::nullopt; }
  virtual std::optional<PolicyResult> try_report_outcome(const UsageReport& /*report*/) { return std::nullopt; }
  virtual std::optional<PolicyResult> try_report_settlement(Settlement /*settlement*/) { return std::nullopt; }
  // False when the policy takes usage reports without reading their usage or flags: a report may then leave them
  // empty. The default reads them.
  virtual bool reads_usage() const { return true; }
  // 0 when usage was reported, else 2 - completed.
  virtual std::uint8_t outcome_pending(bool completed) = 0;
  // Hands the try back (end kind 5) unless it was settled; later calls do nothing. Never waits.
  virtual void release_once() = 0;
  // One record of a streamed try's stream state, for the policy; never waits.
  virtual void observe_stream_record(StreamRecordRef record) = 0;
  // Every raw data payload of a streamed try, blank ones included; never waits. Most policies ignore them.
  virtual void observe_stream_payload(std::string_view /*payload*/) {}
};

using AdmissionRef = std::shared_ptr<AttemptAdmission>;

struct AttemptRefused {
  std::optional<client::Nanos> retry_after;
  std::uint8_t reason = 5;  // index into the refusal table
};
struct DeadlinePassed {};

using AdmissionVerdict = std::variant<AdmissionRef, AttemptRefused, DeadlinePassed>;

// What one submission describes; borrowed for the duration of the call.
struct AttemptSubmission {
  const gateway::ReplayScope& target;
  std::string_view model;
  std::string_view url;
  const nlohmann::json& body;
  client::AttemptKind kind;
  std::optional<std::size_t> body_text_size = std::nullopt;  // the length of `body` as sent, when written already
};

// The request's policy context: the policy and the request's logical deadline.
class AttemptPolicyContext {
 public:
  virtual ~AttemptPolicyContext() = default;

  // True when the context holds a logical deadline and it has passed.
  virtual bool deadline_reached() const = 0;
  // Has no timer of its own: the caller races it and drops it when its timer fires first. A verdict that loses
  // the race is dropped with it, which releases an admission it carried.
  virtual boost::asio::awaitable<AdmissionVerdict> submit_attempt(const AttemptSubmission& submission) = 0;
  // The verdict when the policy gives it without waiting; otherwise nothing (nothing was taken) and the caller
  // races submit_attempt. The default always defers.
  virtual std::optional<AdmissionVerdict> try_submit_attempt(const AttemptSubmission& /*submission*/) {
    return std::nullopt;
  }
};

// The refusal reason a policy that did not answer in time stands for (503 "attempt policy coordinator unavailable").
inline constexpr std::uint8_t kRefusalCoordinatorUnavailable = 4;

}  // namespace corvane::dispatch::send
