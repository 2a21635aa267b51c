#pragma once
// The attempt policy: every upstream try of a chat request is admitted, observed, settled and released through it.
// The upstream client drives a try's life with the policy_* operations below; a request's handle is made by the
// chat entry points (attempt_policy_handle_new, admission.hpp).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "dispatch/rate_limiter.hpp"
#include "dispatch/stream_record.hpp"
#include "gateway/replay_scope.hpp"

namespace corvane::dispatch {

// A missing retry-after is "none", never zero.
using RetryAfter = std::optional<std::chrono::nanoseconds>;

// Rows of the refusal table.
enum class RefusalReason : std::uint8_t {
  ProviderLimit = 0,   // 429 "provider attempt limit exceeded"
  TenantLimit = 1,     // 429 "tenant attempt limit exceeded"
  BudgetExhausted = 2, // 429 "attempt budget exhausted"
  NotAdmissible = 3,   // 400 "attempt cannot be admitted under the active policy"
  Unavailable = 4,     // 503 "attempt policy coordinator unavailable"
  Refused = 5,         // 429 "attempt refused by policy"
};

struct AttemptRefusal {
  RetryAfter retry_after;
  std::uint8_t reason = 0;  // 0..5
  bool operator==(const AttemptRefusal&) const = default;
};

inline constexpr std::string_view kCoordinatorUnavailable = "attempt policy coordinator unavailable";
inline constexpr std::string_view kObservationFailed = "attempt policy observation failed";

// Status and message of a refusal reason; a reason outside 0..5 reads as row 5, the generic refusal.
std::uint16_t refusal_status(std::uint8_t reason) noexcept;
std::string_view refusal_message(std::uint8_t reason) noexcept;

using AttemptId = std::array<std::uint8_t, 16>;
// A new random version-4 UUID.
AttemptId new_attempt_id();
// The canonical 8-4-4-4-12 lower-case hex form.
std::string attempt_id_text(const AttemptId& id);

struct AttemptDescriptor {
  std::string provider;
  std::string caller_label;  // passed through; no policy reads it
  std::string model;
  std::string endpoint;  // redacted_endpoint of the upstream URL
  std::optional<std::string> account;
  AttemptId attempt_id{};
  std::uint8_t client_tag = 0;  // passed through; no policy reads it
  std::uint8_t wire = 2;        // 0 anthropic-messages, 1 openai-responses, 2 openai-chat, 3 google-generate-content
  bool operator==(const AttemptDescriptor&) const = default;
};

// What admit() receives; borrowed for the call.
struct AttemptRequest {
  const AttemptDescriptor& descriptor;
  std::string_view method;  // always "POST"
  const nlohmann::json& body;
  std::optional<std::size_t> body_text_size = std::nullopt;  // the length of `body` as written, when known
};

// Admitted, or refused with a row of the refusal table.
using AttemptVerdict = std::expected<void, AttemptRefusal>;

inline constexpr std::uint8_t kSettleFinished = 3;  // the client settles a try it has finished
inline constexpr std::uint8_t kSettleReleased = 5;  // released without an earlier settlement

struct SettlementCode {
  std::uint8_t kind = kSettleFinished;
  std::uint8_t pending = 0;  // 0 when usage was reported, else policy_outcome_pending
  std::uint8_t tag = 0;      // the descriptor's client_tag for kind 5, else 0
  std::uint16_t status = 0;  // the upstream HTTP status of a try settled for its error status, else 0
  bool operator==(const SettlementCode&) const = default;
};

// The usage of a finished try as the upstream client read it; borrowed for the call.
struct UsageReport {
  const nlohmann::json* usage = nullptr;
  std::array<std::uint8_t, 3> flags{};
};

struct ObservedStatus {
  std::uint16_t status = 0;
};
struct ObservedSettlement {
  SettlementCode code;
};
// Tags 0 Status, 1 UsageReport, 2 Settled.
using AttemptObservation = std::variant<ObservedStatus, UsageReport, ObservedSettlement>;

enum class PolicyError : std::uint8_t { CoordinatorUnavailable, ObservationFailed };

class AdmittedAttempt;
using PolicyResult = std::expected<void, PolicyError>;

struct DeadlinePassed {
  bool operator==(const DeadlinePassed&) const = default;
};
using SubmitOutcome = std::variant<std::shared_ptr<AdmittedAttempt>, AttemptRefusal, DeadlinePassed>;

// Shared by the request's tries; may be used from several tasks at once.
class AttemptPolicy {
 public:
  virtual ~AttemptPolicy() = default;
  virtual boost::asio::awaitable<AttemptVerdict> admit(AttemptRequest request) = 0;
  virtual boost::asio::awaitable<PolicyResult> observe(const AttemptDescriptor& descriptor,
                                                       AttemptObservation observation) = 0;
  virtual boost::asio::awaitable<PolicyResult> observe_usage(const AttemptDescriptor& descriptor, UsageReport report);
  // What admit(), observe() and observe_usage() would give when they can give it without waiting; otherwise
  // nothing, and no trace, as the awaitable form is then used for the same call. The defaults always defer.
  virtual std::optional<AttemptVerdict> try_admit(AttemptRequest request);
  virtual std::optional<PolicyResult> try_observe(const AttemptDescriptor& descriptor,
                                                  const AttemptObservation& observation);
  virtual std::optional<PolicyResult> try_observe_usage(const AttemptDescriptor& descriptor, UsageReport report);
  // False when the policy takes usage reports without looking into them: their usage and flags may then be left
  // empty, which spares the sender pricing an answer nobody reads. The default reads them.
  virtual bool reads_usage() const { return true; }
  // Never waits.
  virtual PolicyResult release(const AttemptDescriptor& descriptor, SettlementCode code) = 0;
  // Each upstream data payload of a streamed try; the in-memory policy ignores it.
  virtual void observe_stream_payload(const AttemptDescriptor& descriptor, std::string_view payload);
  // Each record a streamed try's stream state hands to its admission hook; never waits. The in-memory policy
  // ignores it.
  virtual void observe_stream_record(const AdmittedAttempt& attempt, StreamRecordRef record);
};

// The request's logical deadline, fixed when the handle is made.
struct PolicyState {
  PolicyState(std::optional<MonoTime> deadline_at, MonoClock clock_source)
      : deadline(deadline_at), clock(std::move(clock_source)) {}
  mutable std::mutex mutex;
  const std::optional<MonoTime> deadline;  // read under mutex
  const MonoClock clock;
};

struct AttemptPolicyHandle {
  std::shared_ptr<AttemptPolicy> policy;
  std::shared_ptr<PolicyState> state;
};

// One admitted try. Shared by the task that sent it and a stream relay; `settled` turns true once. Dropping the
// last holder releases the try if nothing settled or released it before (the client is meant to do it on every
// path; this is the backstop so that a slot can never leak).
class AdmittedAttempt {
 public:
  AdmittedAttempt(AttemptDescriptor&& descriptor, std::shared_ptr<AttemptPolicy> policy,
                  std::shared_ptr<PolicyState> state)
      : descriptor_(std::move(descriptor)), policy_(std::move(policy)), state_(std::move(state)) {}
  // The descriptor made in place by `make` (nothing copied or moved), for a try not admitted yet: it counts as
  // settled, so dropping it releases nothing, until its admission marks it live.
  template <typename Make>
    requires std::is_invocable_r_v<AttemptDescriptor, Make>
  AdmittedAttempt(Make&& make, std::shared_ptr<AttemptPolicy> policy, std::shared_ptr<PolicyState> state)
      : descriptor_(std::forward<Make>(make)()), policy_(std::move(policy)), state_(std::move(state)), settled_(true) {}
  AdmittedAttempt(const AdmittedAttempt&) = delete;
  AdmittedAttempt& operator=(const AdmittedAttempt&) = delete;
  ~AdmittedAttempt();

  const AttemptDescriptor& descriptor() const noexcept { return descriptor_; }
  const std::shared_ptr<AttemptPolicy>& policy() const noexcept { return policy_; }
  const std::shared_ptr<PolicyState>& state() const noexcept { return state_; }

  bool outcome_reported() const;
  bool settled() const;

 private:
  friend boost::asio::awaitable<PolicyResult> policy_report_outcome(std::shared_ptr<AdmittedAttempt>, UsageReport);
  friend boost::asio::awaitable<PolicyResult> policy_report_settlement(std::shared_ptr<AdmittedAttempt>,
                                                                       SettlementCode);
  friend std::optional<PolicyResult> policy_try_report_outcome(AdmittedAttempt&, UsageReport);
  friend std::optional<PolicyResult> policy_try_report_settlement(AdmittedAttempt&, SettlementCode);
  friend std::uint8_t policy_outcome_pending(const AdmittedAttempt&, std::uint8_t);
  friend PolicyResult policy_release_once(AdmittedAttempt&);
  friend std::optional<SubmitOutcome> policy_try_submit_attempt(const AttemptPolicyHandle&, const gateway::ReplayScope&,
                                                                std::string_view, std::string_view,
                                                                const nlohmann::json&, std::uint8_t,
                                                                std::optional<std::size_t>);

  const AttemptDescriptor descriptor_;
  const std::shared_ptr<AttemptPolicy> policy_;
  const std::shared_ptr<PolicyState> state_;
  mutable std::mutex mutex_;
  bool outcome_reported_ = false;
  bool settled_ = false;
};

// The name the upstream client's documents use for the same record.
using AttemptAdmission = AdmittedAttempt;

// The scheme, host, non-default port and path of an absolute URL, without user information, query or fragment;
// "<invalid-endpoint>" when the text is not an absolute URL.
std::string redacted_endpoint(std::string_view url);

// True when a deadline is set and the clock has reached it.
bool policy_deadline_reached(const AttemptPolicyHandle& handle);

// Admission of one try. `body` must stay alive until the returned task completes. Without a timer of its own: the
// caller races it against its own and may drop it (an admission in progress then gives its permit back).
boost::asio::awaitable<SubmitOutcome> policy_submit_attempt(AttemptPolicyHandle handle, gateway::ReplayScope scope,
                                                            std::string caller_label, std::string url,
                                                            const nlohmann::json& body, std::uint8_t client_tag,
                                                            std::optional<std::size_t> body_text_size = std::nullopt);

// policy_submit_attempt's outcome when the policy gives it without waiting; nothing otherwise (nothing was taken
// then, and the awaitable form is to be used).
std::optional<SubmitOutcome> policy_try_submit_attempt(const AttemptPolicyHandle& handle,
                                                       const gateway::ReplayScope& scope, std::string_view caller_label,
                                                       std::string_view url, const nlohmann::json& body,
                                                       std::uint8_t client_tag,
                                                       std::optional<std::size_t> body_text_size = std::nullopt);

// The forms of the three reports below that answer only when the policy needs no wait; nothing and no trace else.
std::optional<PolicyResult> policy_try_observe_status(const AdmittedAttempt& attempt, std::uint16_t status);
std::optional<PolicyResult> policy_try_report_outcome(AdmittedAttempt& attempt, UsageReport report);
std::optional<PolicyResult> policy_try_report_settlement(AdmittedAttempt& attempt, SettlementCode code);

// The response status of the try; touches no flag.
boost::asio::awaitable<PolicyResult> policy_observe_status(std::shared_ptr<AdmittedAttempt> attempt,
                                                           std::uint16_t status);
inline boost::asio::awaitable<PolicyResult> policy_await_verdict(std::shared_ptr<AdmittedAttempt> attempt,
                                                                 std::uint16_t status) {
  return policy_observe_status(std::move(attempt), status);
}

// Reports usage every time it is called; marks the outcome reported when the policy accepts.
boost::asio::awaitable<PolicyResult> policy_report_outcome(std::shared_ptr<AdmittedAttempt> attempt,
                                                           UsageReport report);

// Settles the try once: a second call, or a call after a release, succeeds without reaching the policy.
boost::asio::awaitable<PolicyResult> policy_report_settlement(std::shared_ptr<AdmittedAttempt> attempt,
                                                              SettlementCode code);

// 0 when usage was reported, else 2 - kind (kind 0: the try produced its answer, 1: it failed).
std::uint8_t policy_outcome_pending(const AdmittedAttempt& attempt, std::uint8_t kind);

// Releases the try unless it is settled already; at most once, never waits.
PolicyResult policy_release_once(AdmittedAttempt& attempt);

// Hands one stream record of the try to its policy's observe_stream_record; never waits.
void policy_observe_stream_record(const AdmittedAttempt& attempt, StreamRecordRef record);

}  // namespace corvane::dispatch
