#pragma once
// Per-provider request and token budgets as two token buckets. The limiter never sleeps: a try over budget gets the
// time it would have to wait, and the attempt policy turns that into a refusal with a retry-after.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async_mutex.hpp"

namespace corvane::dispatch {

using MonoTime = std::chrono::steady_clock::time_point;
// The monotonic clock, injectable so that tests can drive time.
using MonoClock = std::function<MonoTime()>;
MonoClock steady_clock_source();

struct RateLimitKey {
  std::string provider;
  std::optional<std::string> qualifier;  // no caller sets it
  auto operator<=>(const RateLimitKey&) const = default;
  bool operator==(const RateLimitKey&) const = default;
};

struct ProviderLimits {
  std::optional<std::uint32_t> rpm;
  std::optional<std::uint32_t> tpm;
  bool operator==(const ProviderLimits&) const = default;
};

struct RateLimitConfig {
  std::optional<std::uint32_t> global_rpm;
  std::optional<std::uint32_t> global_tpm;
  // Only providers with at least one own value set.
  std::map<std::string, ProviderLimits, std::less<>> provider_limits;
  bool operator==(const RateLimitConfig&) const = default;
};

// CORVANE_RATE_LIMIT_RPM/_TPM and CORVANE_{OPENAI,ANTHROPIC,GEMINI,XAI}_{RPM,TPM}: trimmed, optional "+", digits
// that fit 32 bits; anything else means "not set". Zero is kept (it refuses every try).
RateLimitConfig rate_limit_config_from_env();

// The provider's own values where set, the global ones otherwise.
ProviderLimits effective_limits(const RateLimitConfig& config, std::string_view provider);

struct TokenBucket {
  std::optional<MonoTime> blocked_until;
  double capacity = 0;
  double rate = 0;  // per second
  double level = 0;
  std::optional<MonoTime> last_refill;  // absent: limit not configured, the bucket is never consulted

  bool enabled() const noexcept { return last_refill.has_value(); }
  // A full bucket for `per_minute` (at least 1), or a disabled one.
  static TokenBucket make(std::optional<std::uint32_t> per_minute, MonoTime now);
  void refill(MonoTime now) noexcept;
};

struct BucketPair {
  TokenBucket requests;
  TokenBucket tokens;
};

// How long `need` would have to wait; nothing when it can be taken now. Saturates at the longest duration.
std::optional<std::chrono::nanoseconds> bucket_wait(const TokenBucket& bucket, double need, MonoTime now) noexcept;

struct RateLimitDecision {
  enum class Kind : std::uint8_t {
    Granted,
    Wait,          // over budget for now: retry after `wait`
    OverCapacity,  // the cost exceeds the whole tokens-per-minute budget: no wait can ever serve it
  };
  Kind kind = Kind::Granted;
  std::chrono::nanoseconds wait{0};

  static RateLimitDecision granted() { return {}; }
  static RateLimitDecision wait_for(std::chrono::nanoseconds d) { return {Kind::Wait, d}; }
  static RateLimitDecision over_capacity() { return {Kind::OverCapacity, {}}; }
  bool operator==(const RateLimitDecision&) const = default;
};

// The limiter as the attempt policy sees it; shared by every request.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual boost::asio::awaitable<RateLimitDecision> acquire(RateLimitKey key, std::uint32_t cost) = 0;
  // acquire()'s decision when it needs no wait, else nothing and no trace.
  virtual std::optional<RateLimitDecision> try_acquire(const RateLimitKey& key, std::uint32_t cost);
  // False when the provider's decisions come out the same whatever the cost, so a caller may skip estimating it.
  // The default weighs every cost.
  virtual bool weighs_cost(std::string_view /*provider*/) const { return true; }
  // Empties the key's enabled buckets and blocks them for `penalty` (a block is never shortened).
  virtual boost::asio::awaitable<void> penalize(RateLimitKey key, std::chrono::nanoseconds penalty) = 0;
};

class InMemoryRateLimiter final : public RateLimiter {
 public:
  explicit InMemoryRateLimiter(RateLimitConfig config, MonoClock clock = steady_clock_source());

  boost::asio::awaitable<RateLimitDecision> acquire(RateLimitKey key, std::uint32_t cost) override;
  std::optional<RateLimitDecision> try_acquire(const RateLimitKey& key, std::uint32_t cost) override;
  // Only a tokens-per-minute limit looks at the cost.
  bool weighs_cost(std::string_view provider) const override;
  boost::asio::awaitable<void> penalize(RateLimitKey key, std::chrono::nanoseconds penalty) override;

  const RateLimitConfig& config() const noexcept { return config_; }
  // A copy of the key's buckets (for inspection); nothing before first use.
  boost::asio::awaitable<std::optional<BucketPair>> buckets(RateLimitKey key);

 private:
  BucketPair& pair_for(const RateLimitKey& key, const ProviderLimits& limits, MonoTime now);
  // The decision the configuration alone gives, if any.
  static std::optional<RateLimitDecision> settled_by_config(const ProviderLimits& limits, std::uint32_t cost);
  // Takes from the buckets; under mutex_.
  RateLimitDecision take(const RateLimitKey& key, const ProviderLimits& limits, std::uint32_t cost, MonoTime now);

  const RateLimitConfig config_;
  const MonoClock clock_;
  runtime::AsyncMutex mutex_;
  std::map<RateLimitKey, BucketPair> buckets_;  // guarded by mutex_; entries are never removed
};

inline constexpr std::string_view kRedisWarning =
    "warning: CORVANE_REDIS_URL is set but this binary was built without the 'redis-coordination' feature; using "
    "in-memory rate limiting. Rebuild with --features redis-coordination for distributed coordination.\n";

// True when CORVANE_REDIS_URL holds something other than white space (distributed coordination is not built in).
bool redis_url_configured();

// Reads the configuration, warns on standard error when CORVANE_REDIS_URL is set, and makes the limiter.
std::shared_ptr<RateLimiter> rate_limiter_from_env();

}  // namespace corvane::dispatch
