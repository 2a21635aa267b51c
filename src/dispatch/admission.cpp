/*
 * Limits upstream tries in two steps: a try takes a permit from a semaphore shared across
 * requests, then asks the rate limiter. admit() may wait at both steps and try_admit() at neither;
 * both end in conclude(), which either gives the permit back with a refusal or keeps it in
 * in_flight_ under the attempt id. A settlement or a release takes the permit out again through
 * free_slot(). A 429 status leaves the permit where it is and passes a penalty for the provider to
 * the limiter. The limits and the penalty come from environment variables, saturated to what the
 * clock can hold.
 */
#include "dispatch/admission.hpp"

#include <algorithm>
#include <utility>

#include "dispatch/env_setting.hpp"
#include "dispatch/token_estimate.hpp"

namespace corvane::dispatch {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The longest span the monotonic clock's unit can hold, in each unit.
constexpr auto kLongestMillis = std::chrono::duration_cast<milliseconds>(nanoseconds::max());
constexpr auto kLongestSeconds = std::chrono::duration_cast<std::chrono::seconds>(nanoseconds::max());

// The comparison comes first because converting a larger value would overflow the signed
// nanosecond count. 5000 ms becomes 5000000000 ns, while 9223372036854 ms or more becomes the
// maximum.
nanoseconds to_clock_span(milliseconds d) noexcept { return d >= kLongestMillis ? nanoseconds::max() : nanoseconds(d); }

// The try's token estimate, or 0 when the limiter would decide the same whatever it is: the estimate walks the
// body and the catalogue on every try.
std::uint32_t request_cost(const RateLimiter& limiter, const AttemptRequest& request) {
  if (!limiter.weighs_cost(request.descriptor.provider)) return 0;
  return estimate_request_tokens(request);
}

}  // namespace

ConcurrencySettings concurrency_settings_from_env() {
  ConcurrencySettings settings;
  if (auto permits = env_setting("CORVANE_MAX_CONCURRENCY")) {
    // A setting of 0 becomes 1, because a semaphore without permits would admit no try at all.
    settings.permits = std::clamp<std::uint64_t>(*permits, 1, kMaxPermits);
  }
  if (auto ms = env_setting("CORVANE_QUEUE_TIMEOUT_MS")) {
    // Compared as unsigned 64-bit numbers before the value enters the signed milliseconds type, so
    // a huge setting saturates and cannot turn negative.
    settings.queue_timeout =
        *ms >= static_cast<std::uint64_t>(kLongestMillis.count()) ? kLongestMillis : milliseconds(*ms);
  }
  return settings;
}

nanoseconds penalty_from_env() {
  auto secs = env_setting("CORVANE_PENALTY_SECS");
  if (!secs) return kDefaultPenalty;
  // The limit is 9223372036 s: from there on the result is the maximum, and below it the
  // conversion to nanoseconds cannot overflow.
  if (*secs >= static_cast<std::uint64_t>(kLongestSeconds.count())) return nanoseconds::max();
  return std::chrono::seconds(*secs);
}

ConcurrencyLimits make_concurrency_limits(boost::asio::any_io_executor ex, const ConcurrencySettings& settings) {
  // Clamped again because the settings may be filled in by a caller and not come from the
  // environment.
  const auto permits = static_cast<std::size_t>(std::clamp<std::uint64_t>(settings.permits, 1, kMaxPermits));
  // Two separate semaphores of the same size, so permits held for whole requests do not use up
  // those needed by the tries.
  return ConcurrencyLimits{std::make_shared<runtime::AsyncSemaphore>(ex, permits),
                           std::make_shared<runtime::AsyncSemaphore>(ex, permits), settings.queue_timeout};
}

ConcurrencyLimits concurrency_limits_from_env(boost::asio::any_io_executor ex) {
  return make_concurrency_limits(std::move(ex), concurrency_settings_from_env());
}

InMemoryAttemptPolicy::InMemoryAttemptPolicy(std::shared_ptr<RateLimiter> limiter, ConcurrencyLimits limits)
    : limiter_(std::move(limiter)), limits_(std::move(limits)) {}

InMemoryAttemptPolicy::~InMemoryAttemptPolicy() {
  // The permits of tries still recorded go back with the request.
  std::map<AttemptId, runtime::SemaphorePermit> left;
  {
    // The map is only emptied under the lock. The permits themselves are destroyed with `left`,
    // after the lock is gone, since giving one back may run a waiter inline.
    std::lock_guard lock(mutex_);
    left.swap(in_flight_);
  }
}

AttemptVerdict InMemoryAttemptPolicy::conclude(const AttemptId& id, runtime::SemaphorePermit permit,
                                               const RateLimitDecision& decision) {
  switch (decision.kind) {
    case RateLimitDecision::Kind::Wait:
      permit.release();
      return std::unexpected(AttemptRefusal{decision.wait, static_cast<std::uint8_t>(RefusalReason::ProviderLimit)});
    case RateLimitDecision::Kind::OverCapacity:
      // No wait can serve it here, but another candidate may: the rate-limit reason without a wait lets a fallback
      // request move on instead of ending it as a bad request.
      permit.release();
      return std::unexpected(AttemptRefusal{std::nullopt, static_cast<std::uint8_t>(RefusalReason::ProviderLimit)});
    case RateLimitDecision::Kind::Granted:
      break;
  }
  // Declared outside the locked block so that a permit displaced by a repeated id is given back
  // only after the mutex is unlocked.
  runtime::SemaphorePermit replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = in_flight_.try_emplace(id);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(permit);
  }
  return AttemptVerdict{};
}

boost::asio::awaitable<AttemptVerdict> InMemoryAttemptPolicy::admit(AttemptRequest request) {
  auto semaphore = limits_.attempt_semaphore;
  const nanoseconds timeout = to_clock_span(limits_.queue_timeout);
  // The slot comes before the limiter, so a try that times out in this queue is never charged to
  // the provider's budget.
  auto acquired = co_await semaphore->acquire_for(timeout);
  if (!acquired) {
    co_return std::unexpected(AttemptRefusal{std::nullopt, static_cast<std::uint8_t>(RefusalReason::Unavailable)});
  }
  // From here the coroutine frame owns the permit: if the task is dropped while the limiter is
  // being awaited, the slot goes back with the frame.
  runtime::SemaphorePermit permit = std::move(*acquired);
  const std::uint32_t cost = request_cost(*limiter_, request);
  RateLimitKey key{request.descriptor.provider, std::nullopt};
  auto limiter = limiter_;
  const RateLimitDecision decision = co_await limiter->acquire(std::move(key), cost);
  co_return conclude(request.descriptor.attempt_id, std::move(permit), decision);
}

std::optional<AttemptVerdict> InMemoryAttemptPolicy::try_admit(AttemptRequest request) {
  auto acquired = limits_.attempt_semaphore->try_acquire();
  if (!acquired) return std::nullopt;
  runtime::SemaphorePermit permit = std::move(*acquired);
  const std::uint32_t cost = request_cost(*limiter_, request);
  const RateLimitKey key{request.descriptor.provider, std::nullopt};
  const std::optional<RateLimitDecision> decision = limiter_->try_acquire(key, cost);
  // The limiter cannot decide at once. The permit goes back so that the later admit() call for the
  // same try starts from nothing. A refusal, in contrast, is a decision and goes on to conclude().
  if (!decision) {
    permit.release();
    return std::nullopt;
  }
  return conclude(request.descriptor.attempt_id, std::move(permit), *decision);
}

void InMemoryAttemptPolicy::free_slot(const AttemptId& id) {
  runtime::SemaphorePermit permit;
  {
    std::lock_guard lock(mutex_);
    auto it = in_flight_.find(id);
    // An unknown id is normal: the try may have been settled before it is released, and the second
    // call must change nothing.
    if (it == in_flight_.end()) return;
    permit = std::move(it->second);
    in_flight_.erase(it);
  }
  // Given back outside the lock: a woken waiter may run inline.
  permit.release();
}

boost::asio::awaitable<PolicyResult> InMemoryAttemptPolicy::observe(const AttemptDescriptor& descriptor,
                                                                    AttemptObservation observation) {
  if (const auto* settled = std::get_if<ObservedSettlement>(&observation)) {
    (void)settled;
    free_slot(descriptor.attempt_id);
  } else if (const auto* status = std::get_if<ObservedStatus>(&observation); status && status->status == 429) {
    RateLimitKey key{descriptor.provider, std::nullopt};
    // Read anew for each 429, so a changed variable takes effect on the next penalty without a new
    // policy.
    const nanoseconds penalty = penalty_from_env();
    auto limiter = limiter_;
    co_await limiter->penalize(std::move(key), penalty);
  }
  co_return PolicyResult{};
}

std::optional<PolicyResult> InMemoryAttemptPolicy::try_observe(const AttemptDescriptor& descriptor,
                                                               const AttemptObservation& observation) {
  if (std::holds_alternative<ObservedSettlement>(observation)) {
    free_slot(descriptor.attempt_id);
    return PolicyResult{};
  }
  if (const auto* status = std::get_if<ObservedStatus>(&observation); status && status->status == 429) {
    return std::nullopt;  // the penalty may wait for the limiter
  }
  return PolicyResult{};
}

std::optional<PolicyResult> InMemoryAttemptPolicy::try_observe_usage(const AttemptDescriptor&, UsageReport) {
  // Usage changes nothing here, as observe() shows.
  return PolicyResult{};
}

PolicyResult InMemoryAttemptPolicy::release(const AttemptDescriptor& descriptor, SettlementCode) {
  // The settlement code is ignored, as a released try and a settled one free the slot in the same
  // way.
  free_slot(descriptor.attempt_id);
  return {};
}

std::size_t InMemoryAttemptPolicy::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

AttemptPolicyHandle attempt_policy_handle_new(std::shared_ptr<RateLimiter> limiter, ConcurrencyLimits limits,
                                              std::optional<MonoTime> deadline, MonoClock clock) {
  // Each handle gets its own in_flight_ map and deadline, while the limiter and the semaphores
  // inside `limits` stay shared with other handles.
  return AttemptPolicyHandle{std::make_shared<InMemoryAttemptPolicy>(std::move(limiter), std::move(limits)),
                             std::make_shared<PolicyState>(deadline, std::move(clock))};
}

}  // namespace corvane::dispatch
