/*
 * Decides whether a request may go to a provider now, must wait, or can never fit its per-minute
 * limits. acquire and try_acquire follow one path: the provider's limits are resolved,
 * settled_by_config answers what needs no bucket, and take refills, measures and charges the key's
 * two buckets under the mutex. penalize drains and blocks those same buckets, so later tries are
 * told to wait.
 */
#include "dispatch/rate_limiter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "dispatch/env_setting.hpp"
#include "json/utf8.hpp"
#include "platform/env.hpp"

namespace corvane::dispatch {
namespace {

using std::chrono::nanoseconds;

// Absorbs rounding in fractional levels: a level of 0.9999999995 still serves a need of 1.
constexpr double kSlack = 0.000000001;
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOwnLimitProviders = {{
    {"openai", "OPENAI"},
    {"anthropic", "ANTHROPIC"},
    {"gemini", "GEMINI"},
    {"xai", "XAI"},
}};

std::optional<std::uint32_t> limit_setting(const std::string& name) {
  auto value = env_setting(name);
  // The range check must come before the cast: 4294967296 would otherwise wrap to 0, a limit that
  // refuses every try.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Seconds as a duration, rounded to the nanosecond, saturating at the longest one.
nanoseconds seconds_to_duration(double seconds) noexcept {
  const double ns = std::round(seconds * 1e9);
  // The negated comparison also sends NaN to the longest duration, and whatever passes it is small
  // enough to cast.
  if (!(ns < static_cast<double>(nanoseconds::max().count()))) return nanoseconds::max();
  if (ns <= 0) return nanoseconds::zero();
  return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

// later - earlier, saturating; zero when `later` is not later.
nanoseconds remaining(MonoTime earlier, MonoTime later) noexcept {
  if (later <= earlier) return nanoseconds::zero();
  const auto a = earlier.time_since_epoch().count();
  const auto b = later.time_since_epoch().count();
  // With a negative start, b - a could overflow; max + a cannot, so the test is made on that side.
  if (a < 0 && b > std::numeric_limits<nanoseconds::rep>::max() + a) return nanoseconds::max();
  return nanoseconds(b - a);
}

// now + d, or the latest representable instant.
MonoTime saturating_add(MonoTime now, nanoseconds d) noexcept {
  if (d <= nanoseconds::zero()) return now;
  // Comparing with the room left means now + d is formed only when it fits.
  const auto headroom = MonoTime::max() - now;
  if (d >= headroom) return MonoTime::max();
  return now + d;
}

}  // namespace

MonoClock steady_clock_source() {
  return [] { return std::chrono::steady_clock::now(); };
}

RateLimitConfig rate_limit_config_from_env() {
  RateLimitConfig config;
  config.global_rpm = limit_setting("CORVANE_RATE_LIMIT_RPM");
  config.global_tpm = limit_setting("CORVANE_RATE_LIMIT_TPM");
  for (const auto& [provider, upper] : kOwnLimitProviders) {
    ProviderLimits own{limit_setting("CORVANE_" + std::string(upper) + "_RPM"),
                       limit_setting("CORVANE_" + std::string(upper) + "_TPM")};
    // Presence is tested, not the value: an own limit of 0 still makes an entry and overrides the
    // global one.
    if (own.rpm || own.tpm) config.provider_limits.emplace(std::string(provider), own);
  }
  return config;
}

ProviderLimits effective_limits(const RateLimitConfig& config, std::string_view provider) {
  auto it = config.provider_limits.find(provider);
  if (it == config.provider_limits.end()) return {config.global_rpm, config.global_tpm};
  // Each limit falls back by itself: own rpm 10 with no own tpm, under global 60 and 1000, gives
  // 10 and 1000.
  return {it->second.rpm ? it->second.rpm : config.global_rpm, it->second.tpm ? it->second.tpm : config.global_tpm};
}

// A limit of 120 gives capacity 120 and 2 per second, starting full, so a new key may spend a
// whole minute's budget at once. Absent and zero limits return before last_refill is set, which
// leaves the bucket disabled.
TokenBucket TokenBucket::make(std::optional<std::uint32_t> per_minute, MonoTime now) {
  TokenBucket bucket;
  if (!per_minute || *per_minute == 0) return bucket;
  bucket.capacity = static_cast<double>(*per_minute);
  bucket.rate = bucket.capacity / 60.0;
  bucket.level = bucket.capacity;
  bucket.last_refill = now;
  return bucket;
}

// Credits elapsed time up to the capacity: at 2 per second, half a second adds 1. last_refill
// never moves back, or the same interval would be credited twice.
void TokenBucket::refill(MonoTime now) noexcept {
  if (!last_refill) return;
  // Another caller may have refilled with a later instant already: that counts as no time passed.
  if (now <= *last_refill) return;
  const double elapsed = std::chrono::duration<double>(remaining(*last_refill, now)).count();
  level = std::min(capacity, level + elapsed * rate);
  last_refill = now;
}

// Expects an enabled bucket already refilled to `now`, since it divides by the rate and reads the
// level as it stands. A running block outranks the level. At level 0.5 and 2 per second, a need of
// 1 waits 0.25 seconds.
std::optional<nanoseconds> bucket_wait(const TokenBucket& bucket, double need, MonoTime now) noexcept {
  if (bucket.blocked_until && now < *bucket.blocked_until) return remaining(now, *bucket.blocked_until);
  if (need <= bucket.level + kSlack) return std::nullopt;
  return seconds_to_duration((need - bucket.level) / bucket.rate);
}

InMemoryRateLimiter::InMemoryRateLimiter(RateLimitConfig config, MonoClock clock)
    : config_(std::move(config)), clock_(std::move(clock)) {}

// Call with mutex_ held. The limits matter only when the key is first seen; later calls get the
// stored pair.
BucketPair& InMemoryRateLimiter::pair_for(const RateLimitKey& key, const ProviderLimits& limits, MonoTime now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    it = buckets_.emplace(key, BucketPair{TokenBucket::make(limits.rpm, now), TokenBucket::make(limits.tpm, now)})
             .first;
  }
  return it->second;
}

std::optional<RateLimitDecision> RateLimiter::try_acquire(const RateLimitKey&, std::uint32_t) { return std::nullopt; }

std::optional<RateLimitDecision> InMemoryRateLimiter::settled_by_config(const ProviderLimits& limits,
                                                                       std::uint32_t cost) {
  if (!limits.rpm && !limits.tpm) return RateLimitDecision::granted();
  // This must precede the capacity check, which would report a zero token limit as over capacity
  // instead of a 60-second wait.
  if ((limits.rpm && *limits.rpm == 0) || (limits.tpm && *limits.tpm == 0)) {
    return RateLimitDecision::wait_for(std::chrono::seconds(60));
  }
  // A cost of 0 counts as 1, the same floor that take() charges.
  const double need_tokens = static_cast<double>(std::max<std::uint32_t>(cost, 1));
  // Refills alone can never bring a bucket above its capacity: answering with a wait would only send the client
  // back for the same refusal, so such a try is refused for good.
  if (limits.tpm && need_tokens > static_cast<double>(*limits.tpm) + kSlack) return RateLimitDecision::over_capacity();
  return std::nullopt;
}

RateLimitDecision InMemoryRateLimiter::take(const RateLimitKey& key, const ProviderLimits& limits, std::uint32_t cost,
                                            MonoTime now) {
  const double need_tokens = static_cast<double>(std::max<std::uint32_t>(cost, 1));
  BucketPair& pair = pair_for(key, limits, now);
  std::optional<nanoseconds> wait;
  if (pair.requests.enabled()) {
    pair.requests.refill(now);
    wait = bucket_wait(pair.requests, 1.0, now);
  }
  if (pair.tokens.enabled()) {
    pair.tokens.refill(now);
    auto tokens_wait = bucket_wait(pair.tokens, need_tokens, now);
    // The longer wait wins, as both buckets must be able to serve: 0.5 seconds for requests and 2
    // for tokens gives 2.
    if (tokens_wait && (!wait || *tokens_wait > *wait)) wait = tokens_wait;
  }
  // Nothing is charged until both buckets have agreed, so a refused try uses up no budget.
  if (wait) return RateLimitDecision::wait_for(*wait);
  if (pair.requests.enabled()) pair.requests.level -= 1.0;
  if (pair.tokens.enabled()) pair.tokens.level -= need_tokens;
  return RateLimitDecision::granted();
}

boost::asio::awaitable<RateLimitDecision> InMemoryRateLimiter::acquire(RateLimitKey key, std::uint32_t cost) {
  const ProviderLimits limits = effective_limits(config_, key.provider);
  if (auto settled = settled_by_config(limits, cost)) co_return *settled;
  // The clock is read before the lock, so instants may reach the buckets out of order; refill()
  // tolerates that.
  const MonoTime now = clock_();
  auto guard = co_await mutex_.lock();
  co_return take(key, limits, cost, now);
}

std::optional<RateLimitDecision> InMemoryRateLimiter::try_acquire(const RateLimitKey& key, std::uint32_t cost) {
  const ProviderLimits limits = effective_limits(config_, key.provider);
  if (auto settled = settled_by_config(limits, cost)) return settled;
  const MonoTime now = clock_();
  auto guard = mutex_.try_lock();
  // Nothing here means only that the mutex was held; a wait found by the buckets is returned as a
  // decision.
  if (!guard) return std::nullopt;
  return take(key, limits, cost, now);
}

bool InMemoryRateLimiter::weighs_cost(std::string_view provider) const {
  return effective_limits(config_, provider).tpm.has_value();
}

boost::asio::awaitable<void> InMemoryRateLimiter::penalize(RateLimitKey key, nanoseconds penalty) {
  const ProviderLimits limits = effective_limits(config_, key.provider);
  // Without limits there is no enabled bucket to block, and a zero limit is refused before buckets
  // are consulted.
  if (!limits.rpm && !limits.tpm) co_return;
  if ((limits.rpm && *limits.rpm == 0) || (limits.tpm && *limits.tpm == 0)) co_return;
  const MonoTime now = clock_();
  const MonoTime until = saturating_add(now, penalty);
  auto guard = co_await mutex_.lock();
  BucketPair& pair = pair_for(key, limits, now);
  for (TokenBucket* bucket : {&pair.requests, &pair.tokens}) {
    if (!bucket->enabled()) continue;
    // A shorter penalty never cuts a longer block short.
    bucket->blocked_until = bucket->blocked_until ? std::max(*bucket->blocked_until, until) : until;
    // Blocking does not stop refill(), so the level grows again while the block lasts.
    bucket->level = 0;
  }
}

// Levels are as last stored, not refilled to the present.
boost::asio::awaitable<std::optional<BucketPair>> InMemoryRateLimiter::buckets(RateLimitKey key) {
  auto guard = co_await mutex_.lock();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) co_return std::nullopt;
  co_return it->second;
}

bool redis_url_configured() {
  auto value = platform::env_get("CORVANE_REDIS_URL");
  // A value that is not valid UTF-8 counts as not configured.
  if (!value || !json::is_valid_utf8(*value)) return false;
  return value->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

std::shared_ptr<RateLimiter> rate_limiter_from_env() {
  auto config = rate_limit_config_from_env();
  // The URL only triggers the warning; the limiter made below keeps its buckets in this process's
  // memory either way.
  if (redis_url_configured()) {
    std::fwrite(kRedisWarning.data(), 1, kRedisWarning.size(), stderr);
    std::fflush(stderr);
  }
  return std::make_shared<InMemoryRateLimiter>(std::move(config));
}

}  // namespace corvane::dispatch
