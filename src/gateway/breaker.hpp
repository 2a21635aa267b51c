#pragma once
// Per-provider circuit breaker. After `trip_threshold` counting failures within one `window` a provider's circuit
// opens; once `cooldown` has passed one probe is let through (half-open); a success closes the circuit and forgets
// the failures. The upstream client records the end of every attempt; the fallback loop asks before its attempts.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "gateway/gateway_error.hpp"

namespace corvane::gateway {

using MonoTime = std::chrono::steady_clock::time_point;
// Whole seconds; the settings accept any unsigned 64-bit value.
using WholeSeconds = std::chrono::duration<std::uint64_t>;

struct BreakerSettings {
  std::uint64_t trip_threshold = 3;  // 0 turns the breaker off
  WholeSeconds window{60};
  WholeSeconds cooldown{30};

  bool operator==(const BreakerSettings&) const = default;
};

// CORVANE_BREAKER_TRIP_THRESHOLD, CORVANE_BREAKER_WINDOW_SECS, CORVANE_BREAKER_COOLDOWN_SECS, read at each call:
// trimmed, optional "+", decimal digits that fit 64 bits; zero is kept; anything else means the default.
BreakerSettings breaker_settings_from_env();

// Transport errors and provider errors 500, 502, 503, 504 and 529 count; everything else (429 included) does not.
bool breaker_counts_as_failure(const GatewayError& error) noexcept;

struct BreakerClosed {
  std::deque<MonoTime> failures;  // oldest first, fewer than the threshold
  bool operator==(const BreakerClosed&) const = default;
};
struct BreakerOpen {
  MonoTime since;  // the failure that opened the circuit
  bool operator==(const BreakerOpen&) const = default;
};
struct BreakerHalfOpen {
  MonoTime since;       // carried over from Open
  std::uint64_t probe;  // which check let the probe through
  bool operator==(const BreakerHalfOpen&) const = default;
};
using BreakerState = std::variant<BreakerClosed, BreakerOpen, BreakerHalfOpen>;

class CircuitBreaker;

// The answer of CircuitBreaker::allows. When it let a probe through, it stays bound to that probe: dropping it while
// the probe's outcome was never recorded (the attempt was refused, timed out or failed before reaching the
// provider) returns the circuit to open with its old `since`, so that the next check probes again instead of
// finding the circuit half-open for good.
class [[nodiscard]] BreakerProbe {
 public:
  BreakerProbe() = default;
  BreakerProbe(BreakerProbe&& other) noexcept;
  BreakerProbe& operator=(BreakerProbe&& other) noexcept;
  BreakerProbe(const BreakerProbe&) = delete;
  BreakerProbe& operator=(const BreakerProbe&) = delete;
  ~BreakerProbe() { release(); }

  // Only a named probe can be tested: `if (breaker.allows(p, now))` would drop the probe at once and let the next
  // check probe again within the same cool-down.
  explicit operator bool() const& noexcept { return allowed_; }
  explicit operator bool() const&& = delete;
  // Ends the binding now (the destructor does it otherwise).
  void release() noexcept;

 private:
  friend class CircuitBreaker;
  BreakerProbe(std::shared_ptr<CircuitBreaker> breaker, std::string provider, std::uint64_t probe)
      : breaker_(std::move(breaker)), provider_(std::move(provider)), probe_(probe), allowed_(true) {}

  std::shared_ptr<CircuitBreaker> breaker_;
  std::string provider_;
  std::uint64_t probe_ = 0;
  bool allowed_ = false;
};

// Shared by reference counting; make it with make_circuit_breaker. Each operation takes the lock once, for its own
// work only.
class CircuitBreaker : public std::enable_shared_from_this<CircuitBreaker> {
 public:
  explicit CircuitBreaker(BreakerSettings settings) : settings_(settings) {}

  const BreakerSettings& settings() const noexcept { return settings_; }

  // The end of an attempt that failed at the provider; `counts` is breaker_counts_as_failure of its error.
  void record_outcome(std::string_view provider, bool counts, MonoTime at);
  // The end of an attempt that succeeded: forgets the provider whatever its state.
  void record_success(std::string_view provider);
  // Open or half-open.
  bool is_tracked(std::string_view provider) const;
  // True (a probe) once an open circuit has cooled down; false otherwise, also while a probe is out.
  BreakerProbe allows(std::string_view provider, MonoTime now);

  // The provider's state; a provider without an entry reads as closed with no failures.
  BreakerState state(std::string_view provider) const;

 private:
  friend class BreakerProbe;
  void probe_released(std::string_view provider, std::uint64_t probe) noexcept;

  BreakerSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::string, BreakerState, std::less<>> entries_;
  std::uint64_t next_probe_ = 1;
};

std::shared_ptr<CircuitBreaker> make_circuit_breaker(BreakerSettings settings);

// Spellings of the operations as the rest of the chat library names them.
inline void breaker_record_outcome(CircuitBreaker& breaker, std::string_view provider, bool counts, MonoTime at) {
  breaker.record_outcome(provider, counts, at);
}
inline void breaker_record_success(CircuitBreaker& breaker, std::string_view provider) {
  breaker.record_success(provider);
}
inline bool breaker_is_tracked(const CircuitBreaker& breaker, std::string_view provider) {
  return breaker.is_tracked(provider);
}
inline BreakerProbe breaker_allows(CircuitBreaker& breaker, std::string_view provider, MonoTime now) {
  return breaker.allows(provider, now);
}

}  // namespace corvane::gateway
