/*
 * Keeps one state per provider in a map under a mutex and moves it as attempts end. Counting
 * failures collect in a closed entry until the threshold opens it; a check after the cool-down
 * makes it half-open and hands out a probe bound to it by number; a success erases the entry.
 * Times come from the callers, so no clock is read here. Record an attempt's outcome before
 * dropping its probe: the release then finds the entry changed and does nothing.
 */
#include "gateway/breaker.hpp"

#include <optional>
#include <utility>

#include "platform/env.hpp"

namespace corvane::gateway {
namespace {

std::uint64_t setting(std::string_view name, std::uint64_t fallback) {
  auto value = platform::env_get(name);
  if (!value) return fallback;
  std::string_view text = *value;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return fallback;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return platform::parse_decimal_u64(text).value_or(fallback);
}

// later - earlier, or zero when `earlier` is the later one.
std::chrono::nanoseconds elapsed(MonoTime earlier, MonoTime later) noexcept {
  // Callers take their times before the lock is held, so an earlier time can arrive later; zero
  // keeps the subtraction from going negative.
  return later > earlier ? later - earlier : std::chrono::nanoseconds::zero();
}

// The limit in the clock's unit, or nothing when it is too long for the clock (and so never reached).
std::optional<std::chrono::nanoseconds> clock_span(WholeSeconds limit) noexcept {
  // 9,223,372,036 seconds with 64-bit nanoseconds; converting a longer limit would overflow.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  if (limit.count() > kMaxSecs) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(limit.count()));
}

// Strict, so a failure exactly 60 s old still counts in a 60 s window; with a limit beyond the
// clock no failure ages out.
bool longer_than(std::chrono::nanoseconds d, WholeSeconds limit) noexcept {
  auto span = clock_span(limit);
  return span && d > *span;
}

// Inclusive, so a 30 s cool-down ends at exactly 30 s; one beyond the clock never ends.
bool at_least(std::chrono::nanoseconds d, WholeSeconds limit) noexcept {
  auto span = clock_span(limit);
  return span && d >= *span;
}

}  // namespace

BreakerSettings breaker_settings_from_env() {
  BreakerSettings defaults;
  return BreakerSettings{
      setting("CORVANE_BREAKER_TRIP_THRESHOLD", defaults.trip_threshold),
      WholeSeconds(setting("CORVANE_BREAKER_WINDOW_SECS", defaults.window.count())),
      WholeSeconds(setting("CORVANE_BREAKER_COOLDOWN_SECS", defaults.cooldown.count())),
  };
}

bool breaker_counts_as_failure(const GatewayError& error) noexcept {
  using Kind = GatewayError::Kind;
  if (error.kind == Kind::Http) return true;
  if (error.kind != Kind::ProviderError) return false;
  switch (error.status) {
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

void CircuitBreaker::record_outcome(std::string_view provider, bool counts, MonoTime at) {
  // Threshold 0 keeps the map empty, so allows() never gives a probe.
  if (settings_.trip_threshold == 0) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(provider);
  if (!counts) {
    // A probe that ended without a counting failure lets the next check probe again at once.
    if (it != entries_.end()) {
      if (const auto* half = std::get_if<BreakerHalfOpen>(&it->second)) it->second = BreakerOpen{half->since};
    }
    return;
  }
  if (it == entries_.end()) {
    // A closed entry must hold fewer failures than the threshold, so with threshold 1 the first
    // failure opens at once.
    if (settings_.trip_threshold == 1) {
      entries_.emplace(std::string(provider), BreakerOpen{at});
    } else {
      entries_.emplace(std::string(provider), BreakerClosed{{at}});
    }
    return;
  }
  if (auto* closed = std::get_if<BreakerClosed>(&it->second)) {
    // With threshold 3 and window 60 s, failures at 0, 50 and 70 s leave 50 and 70 in the list;
    // one at 100 s makes three and opens the circuit.
    auto& failures = closed->failures;
    while (!failures.empty() && longer_than(elapsed(failures.front(), at), settings_.window)) failures.pop_front();
    failures.push_back(at);
    // Destroys the list `failures` refers to, so nothing may use it after this.
    if (failures.size() >= settings_.trip_threshold) it->second = BreakerOpen{at};
    return;
  }
  // Open or half-open: the cool-down starts again from this failure.
  it->second = BreakerOpen{at};
}

void CircuitBreaker::record_success(std::string_view provider) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(provider); it != entries_.end()) entries_.erase(it);
}

bool CircuitBreaker::is_tracked(std::string_view provider) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(provider);
  return it != entries_.end() && !std::holds_alternative<BreakerClosed>(it->second);
}

BreakerProbe CircuitBreaker::allows(std::string_view provider, MonoTime now) {
  std::uint64_t probe = 0;
  {
    // The lock ends before the probe is built, as releasing a probe takes this same non-recursive
    // mutex.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(provider);
    if (it == entries_.end()) return {};
    const auto* open = std::get_if<BreakerOpen>(&it->second);
    if (open == nullptr || !at_least(elapsed(open->since, now), settings_.cooldown)) return {};
    probe = next_probe_++;
    it->second = BreakerHalfOpen{open->since, probe};
  }
  // shared_from_this() throws unless a shared_ptr already owns the breaker.
  return BreakerProbe(shared_from_this(), std::string(provider), probe);
}

BreakerState CircuitBreaker::state(std::string_view provider) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(provider);
  return it == entries_.end() ? BreakerState{BreakerClosed{}} : it->second;
}

void CircuitBreaker::probe_released(std::string_view provider, std::uint64_t probe) noexcept {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(provider);
  if (it == entries_.end()) return;
  // If probe 1 fails and probe 2 goes out after the next cool-down, dropping 1 late must not end
  // 2; the numbers tell them apart.
  if (const auto* half = std::get_if<BreakerHalfOpen>(&it->second); half != nullptr && half->probe == probe) {
    it->second = BreakerOpen{half->since};
  }
}

std::shared_ptr<CircuitBreaker> make_circuit_breaker(BreakerSettings settings) {
  return std::make_shared<CircuitBreaker>(settings);
}

BreakerProbe::BreakerProbe(BreakerProbe&& other) noexcept
    : breaker_(std::move(other.breaker_)),
      provider_(std::move(other.provider_)),
      probe_(other.probe_),
      allowed_(std::exchange(other.allowed_, false)) {}

BreakerProbe& BreakerProbe::operator=(BreakerProbe&& other) noexcept {
  if (this != &other) {
    // Gives back the probe held so far; overwriting it unreleased could leave its circuit
    // half-open.
    release();
    breaker_ = std::move(other.breaker_);
    provider_ = std::move(other.provider_);
    probe_ = other.probe_;
    allowed_ = std::exchange(other.allowed_, false);
  }
  return *this;
}

void BreakerProbe::release() noexcept {
  if (breaker_) breaker_->probe_released(provider_, probe_);
  // Makes a second release, such as the destructor's, do nothing.
  breaker_.reset();
}

}  // namespace corvane::gateway
