#pragma once
// The process-wide upstream client: timeouts, retry settings and body limits read once from the environment,
// together with the one HTTP client and its connection pool. Copies are cheap and share pool and breaker.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_client.hpp"
#include "gateway/retention_limits.hpp"

namespace corvane::gateway {
class CircuitBreaker;
}

namespace corvane::client {

using Nanos = std::chrono::nanoseconds;

// Selects the unary or the streaming pair of idle and attempt timeouts.
enum class AttemptKind : std::uint8_t { Unary = 0, Streaming = 1 };

// The values the environment decides, without the HTTP client.
struct UpstreamSettings {
  Nanos connect_timeout = std::chrono::seconds(30);
  Nanos header_timeout = std::chrono::seconds(600);
  Nanos attempt_policy_timeout = std::chrono::seconds(10);
  Nanos error_body_idle_timeout = std::chrono::seconds(10);
  Nanos error_body_total_timeout = std::chrono::seconds(30);
  Nanos unary_idle_timeout = std::chrono::seconds(300);
  Nanos unary_attempt_timeout = std::chrono::seconds(1800);
  Nanos stream_idle_timeout = std::chrono::seconds(300);
  Nanos stream_attempt_timeout = std::chrono::seconds(7200);
  std::uint32_t max_retries = 3;
  Nanos max_backoff = std::chrono::seconds(60);
};

// The environment's settings plus what every request shares: the HTTP client, body limits and the breaker.
struct UpstreamClient : UpstreamSettings {
  Nanos base_backoff = std::chrono::seconds(1);
  HttpClient http_client;
  std::uint64_t max_answer_body_bytes = 33'554'432;
  std::uint64_t max_error_body_bytes = 65'536;
  gateway::RetentionLimits retention_limits;
  std::shared_ptr<gateway::CircuitBreaker> circuit_breaker;

  Nanos idle_timeout(AttemptKind kind) const noexcept {
    return kind == AttemptKind::Unary ? unary_idle_timeout : stream_idle_timeout;
  }
  Nanos attempt_timeout(AttemptKind kind) const noexcept {
    return kind == AttemptKind::Unary ? unary_attempt_timeout : stream_attempt_timeout;
  }
};

// A duration variable in whole milliseconds, trimmed of white space, "[+]digits"; absent, invalid, zero or too
// large to add to the monotonic clock gives the default.
Nanos env_duration_ms_trimmed(std::string_view name, std::chrono::seconds fallback);

// Reads the nine durations, CORVANE_MAX_RETRIES (zero valid) and CORVANE_MAX_BACKOFF_SECS (zero valid).
UpstreamSettings upstream_settings_from_env();

// The HTTP client settings the upstream client uses for a given connect timeout.
HttpClientSettings upstream_http_settings(Nanos connect_timeout);

// Reads the environment and builds a new HTTP client on `executor`; the breaker is empty.
std::expected<UpstreamClient, gateway::TransportError> upstream_client_from_env(boost::asio::any_io_executor executor);

// Builds the process-wide client once, on `executor`: the program entry passes the runtime's own executor at
// start-up, so the client's timers and sockets never live on a caller's strand or a short-lived context. Later
// calls keep the first result. A failed build is final: every later use returns "failed to build HTTP client:
// <error>".
std::expected<void, std::string> start_shared_upstream_client(boost::asio::any_io_executor executor);

// The process-wide client; an error when it was never started or failed to build.
std::expected<UpstreamClient, std::string> shared_upstream_client();

// A copy of the shared client carrying `breaker` (the shared instance keeps none).
std::expected<UpstreamClient, std::string> client_for_breaker(std::shared_ptr<gateway::CircuitBreaker> breaker);

// Monotonic deadlines: nothing when now + d cannot be represented.
std::optional<SteadyTime> deadline_after(Nanos d) noexcept;
SteadyTime earlier_deadline(SteadyTime a, SteadyTime b) noexcept;
// The earlier of `deadline` and now + d; `deadline` itself when now + d cannot be represented.
SteadyTime deadline_within(SteadyTime deadline, Nanos d) noexcept;

}  // namespace corvane::client
