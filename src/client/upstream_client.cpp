/*
 * Reads the upstream timeouts and retry limits from the environment, builds an HTTP client with
 * them, and keeps one such client for the whole process. The start function builds it once; until
 * that build has finished, readers get an error instead of waiting. Readers receive copies, so a
 * caller can attach its own circuit breaker without touching the shared one. The deadline helpers
 * turn durations into steady-clock times and report one beyond the clock's range as no deadline, a
 * test the environment reader also uses to refuse oversized values.
 */
#include "client/upstream_client.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include "platform/env.hpp"

namespace corvane::client {
namespace {

std::string_view trim_space(std::string_view v) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  return v;
}

// An unset variable and one that does not parse look alike to callers, who then use their
// defaults.
std::optional<std::uint64_t> env_trimmed_u64(std::string_view name) {
  const auto raw = platform::env_get(name);
  if (!raw) return std::nullopt;
  return platform::parse_decimal_u64(trim_space(*raw));
}

// Tested before converting, because the change to nanoseconds multiplies by a billion; 9223372036
// is the last value that fits.
Nanos seconds_saturating(std::uint64_t s) {
  constexpr auto kMax = static_cast<std::uint64_t>(Nanos::max().count() / 1'000'000'000);
  if (s > kMax) return Nanos::max();
  return std::chrono::seconds(static_cast<std::int64_t>(s));
}

}  // namespace

// Nothing means the time lies beyond what the clock can hold, not that it has passed; a negative
// duration gives `now`, a deadline already due.
std::optional<SteadyTime> deadline_after(Nanos d) noexcept {
  const auto now = std::chrono::steady_clock::now();
  using Dur = std::chrono::steady_clock::duration;
  if (d.count() < 0) return now;
  // The remaining room is compared first, since the addition itself could overflow.
  const auto room = Dur::max() - now.time_since_epoch();
  if (std::chrono::duration_cast<Dur>(d) > room) return std::nullopt;
  return now + std::chrono::duration_cast<Dur>(d);
}

SteadyTime earlier_deadline(SteadyTime a, SteadyTime b) noexcept { return a < b ? a : b; }

// Can only bring the deadline forward: a duration too long to represent leaves it as it was.
SteadyTime deadline_within(SteadyTime deadline, Nanos d) noexcept {
  const auto soon = deadline_after(d);
  return soon ? earlier_deadline(deadline, *soon) : deadline;
}

// "1500" gives 1.5 s. Zero, unparsable and oversized values all give the fallback, so a timeout
// cannot be switched off by setting it to 0.
Nanos env_duration_ms_trimmed(std::string_view name, std::chrono::seconds fallback) {
  const auto ms = env_trimmed_u64(name);
  if (!ms || *ms == 0) return fallback;
  constexpr auto kMaxMs = static_cast<std::uint64_t>(Nanos::max().count() / 1'000'000);
  if (*ms > kMaxMs) return fallback;
  const Nanos d = std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
  // The deadline itself is dropped; the call only tests that one this far ahead can be represented
  // now.
  if (!deadline_after(d)) return fallback;
  return d;
}

UpstreamSettings upstream_settings_from_env() {
  using std::chrono::seconds;
  UpstreamSettings s;
  s.connect_timeout = env_duration_ms_trimmed("CORVANE_UPSTREAM_CONNECT_TIMEOUT_MS", seconds(30));
  s.header_timeout = env_duration_ms_trimmed("CORVANE_UPSTREAM_HEADER_TIMEOUT_MS", seconds(600));
  s.attempt_policy_timeout = env_duration_ms_trimmed("CORVANE_ATTEMPT_POLICY_TIMEOUT_MS", seconds(10));
  s.error_body_idle_timeout = env_duration_ms_trimmed("CORVANE_UPSTREAM_ERROR_BODY_IDLE_TIMEOUT_MS", seconds(10));
  s.error_body_total_timeout = env_duration_ms_trimmed("CORVANE_UPSTREAM_ERROR_BODY_TOTAL_TIMEOUT_MS", seconds(30));
  s.unary_idle_timeout = env_duration_ms_trimmed("CORVANE_UPSTREAM_UNARY_IDLE_TIMEOUT_MS", seconds(300));
  s.unary_attempt_timeout = env_duration_ms_trimmed("CORVANE_UPSTREAM_UNARY_ATTEMPT_TIMEOUT_MS", seconds(1800));
  s.stream_idle_timeout = env_duration_ms_trimmed("CORVANE_UPSTREAM_STREAM_IDLE_TIMEOUT_MS", seconds(300));
  s.stream_attempt_timeout = env_duration_ms_trimmed("CORVANE_UPSTREAM_STREAM_ATTEMPT_TIMEOUT_MS", seconds(7200));
  const auto retries = env_trimmed_u64("CORVANE_MAX_RETRIES");
  // Unlike the timeouts, 0 is kept here; only a missing, unparsable or over-32-bit value gives 3.
  s.max_retries = (retries && *retries <= std::numeric_limits<std::uint32_t>::max()) ? static_cast<std::uint32_t>(*retries) : 3;
  const auto backoff = env_trimmed_u64("CORVANE_MAX_BACKOFF_SECS");
  // 0 is kept here as well, and an oversized number saturates instead of giving the default.
  s.max_backoff = backoff ? seconds_saturating(*backoff) : seconds(60);
  return s;
}

HttpClientSettings upstream_http_settings(Nanos connect_timeout) {
  HttpClientSettings h;
  // Rounded up so that a timeout below one millisecond does not turn into 0.
  h.connect_timeout = std::chrono::ceil<std::chrono::milliseconds>(connect_timeout);
  h.idle_connection_timeout = std::chrono::seconds(90);
  h.tcp_keepalive_idle = std::chrono::seconds(30);
  return h;
}

std::expected<UpstreamClient, gateway::TransportError> upstream_client_from_env(boost::asio::any_io_executor executor) {
  const UpstreamSettings s = upstream_settings_from_env();
  auto http = HttpClient::create(std::move(executor), upstream_http_settings(s.connect_timeout));
  if (!http) return std::unexpected(http.error());
  UpstreamClient c;
  // Assigns just the settings base of the client, leaving its other members at their defaults.
  static_cast<UpstreamSettings&>(c) = s;
  c.http_client = std::move(*http);
  return c;
}

namespace {
// `client` and `error` are written only inside the one-time build and just read afterwards, which
// is why they need no lock.
struct SharedState {
  std::once_flag once;
  std::atomic<bool> built{false};  // set once the build below has finished, whatever its result
  std::optional<UpstreamClient> client;
  std::string error;
};
SharedState& shared_state() {
  static auto* s = new SharedState();  // lives until the process ends, never torn down under running transfers
  return *s;
}
}  // namespace

// Later calls do not build again: their executor goes unused and they return the first result,
// including a failure.
std::expected<void, std::string> start_shared_upstream_client(boost::asio::any_io_executor executor) {
  auto& st = shared_state();
  // Concurrent callers wait here until the build ends, so the read of `client` below needs no
  // check of the flag. Should the build throw, the next call runs it again.
  std::call_once(st.once, [&] {
    auto built = upstream_client_from_env(std::move(executor));
    if (built) {
      st.client = std::move(*built);
    } else {
      st.error = "failed to build HTTP client: " + built.error().to_string();
    }
    // Must stay last: the release store publishes `client` and `error` to readers that see true
    // through the acquire load.
    st.built.store(true, std::memory_order_release);
  });
  if (!st.client) return std::unexpected(st.error);
  return {};
}

std::expected<UpstreamClient, std::string> shared_upstream_client() {
  auto& st = shared_state();
  if (!st.built.load(std::memory_order_acquire)) return std::unexpected(std::string("upstream client not started"));
  if (!st.client) return std::unexpected(st.error);
  return *st.client;
}

std::expected<UpstreamClient, std::string> client_for_breaker(std::shared_ptr<gateway::CircuitBreaker> breaker) {
  auto shared = shared_upstream_client();
  if (!shared) return shared;
  // Changes this call's copy; the shared client keeps its own breaker.
  shared->circuit_breaker = std::move(breaker);
  return shared;
}

}  // namespace corvane::client
