#pragma once
// The in-memory attempt policy: a bounded number of tries in flight across all requests, each charged to the rate
// limiter before it is admitted, with its slot given back when it is settled or released.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "dispatch/attempt_policy.hpp"
#include "dispatch/rate_limiter.hpp"
#include "runtime/async_semaphore.hpp"

namespace corvane::dispatch {

inline constexpr std::uint64_t kDefaultMaxConcurrency = 256;
// Beyond this the semaphores' counts are not supported; larger settings are clamped to it.
inline constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;
inline constexpr std::chrono::milliseconds kDefaultQueueTimeout{5000};
inline constexpr std::chrono::seconds kDefaultPenalty{5};

struct ConcurrencySettings {
  std::uint64_t permits = kDefaultMaxConcurrency;  // at least 1
  // Saturated to what the monotonic clock can represent; zero means no waiting at all.
  std::chrono::milliseconds queue_timeout = kDefaultQueueTimeout;
  bool operator==(const ConcurrencySettings&) const = default;
};

// CORVANE_MAX_CONCURRENCY (0 means 1) and CORVANE_QUEUE_TIMEOUT_MS (0 means no waiting): trimmed, optional "+",
// digits that fit 64 bits; anything else gives the default.
ConcurrencySettings concurrency_settings_from_env();

// CORVANE_PENALTY_SECS, read at each call; 0 is a penalty of 0 s; a value beyond the clock's range saturates.
std::chrono::nanoseconds penalty_from_env();

// Copies share the semaphores.
struct ConcurrencyLimits {
  std::shared_ptr<runtime::AsyncSemaphore> attempt_semaphore;
  std::shared_ptr<runtime::AsyncSemaphore> request_semaphore;  // held by the proxy's admission layer
  std::chrono::milliseconds queue_timeout = kDefaultQueueTimeout;
};

ConcurrencyLimits make_concurrency_limits(boost::asio::any_io_executor ex, const ConcurrencySettings& settings);
ConcurrencyLimits concurrency_limits_from_env(boost::asio::any_io_executor ex);

class InMemoryAttemptPolicy final : public AttemptPolicy {
 public:
  InMemoryAttemptPolicy(std::shared_ptr<RateLimiter> limiter, ConcurrencyLimits limits);
  ~InMemoryAttemptPolicy() override;

  // Refusals: reason 4 without retry-after when no slot frees within the queue timeout; reason 0 with the wait
  // when the rate limiter asks for one; reason 0 without retry-after when the try's token estimate exceeds the
  // provider's whole tokens-per-minute budget (no wait could ever serve it, but the next fallback candidate may).
  boost::asio::awaitable<AttemptVerdict> admit(AttemptRequest request) override;
  boost::asio::awaitable<PolicyResult> observe(const AttemptDescriptor& descriptor,
                                               AttemptObservation observation) override;
  PolicyResult release(const AttemptDescriptor& descriptor, SettlementCode code) override;
  // A free slot and a limiter that decides at once admit without waiting; a 429 status is left to observe().
  std::optional<AttemptVerdict> try_admit(AttemptRequest request) override;
  std::optional<PolicyResult> try_observe(const AttemptDescriptor& descriptor,
                                          const AttemptObservation& observation) override;
  std::optional<PolicyResult> try_observe_usage(const AttemptDescriptor& descriptor, UsageReport report) override;
  bool reads_usage() const override { return false; }

  std::size_t in_flight() const;

 private:
  void free_slot(const AttemptId& id);
  // The verdict for a try holding `permit` once the limiter has decided.
  AttemptVerdict conclude(const AttemptId& id, runtime::SemaphorePermit permit, const RateLimitDecision& decision);

  const std::shared_ptr<RateLimiter> limiter_;
  const ConcurrencyLimits limits_;
  mutable std::mutex mutex_;  // held only for one map change
  std::map<AttemptId, runtime::SemaphorePermit> in_flight_;
};

// A fresh in-memory policy for one chat request, drawing on the shared limiter and limits.
AttemptPolicyHandle attempt_policy_handle_new(std::shared_ptr<RateLimiter> limiter, ConcurrencyLimits limits,
                                              std::optional<MonoTime> deadline,
                                              MonoClock clock = steady_clock_source());

}  // namespace corvane::dispatch
