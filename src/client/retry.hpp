#pragma once
// How long to wait before the next try of an upstream request: the provider's own hints ("retry-after", the
// rate-limit reset headers) capped and spread a little, or exponential back-off with full jitter. Pure functions
// of their arguments and the clocks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "client/http_types.hpp"

namespace corvane::client {

// Durations saturate at the largest value instead of overflowing.
using Nanos = std::chrono::nanoseconds;

// "retry-after" as whole seconds ("[+]digits") or an RFC 2822 date not in the past; nothing when absent or unusable.
std::optional<Nanos> retry_after_hint(const HeaderMap& headers);
std::optional<Nanos> retry_after_hint_at(const HeaderMap& headers, std::chrono::system_clock::time_point now);

// "1s", "6m0s", "20ms", "1.5s": pieces of a decimal number and a unit (h, m, s, ms, us, µs, μs, ns).
std::optional<Nanos> parse_reset_duration(std::string_view text);

// The wait the response's hints ask for: "retry-after", else the largest of the rate-limit reset hints; capped at
// `max_backoff`, plus 0 to 250 ms of jitter. Nothing when no header gives a usable hint.
std::optional<Nanos> retry_hint_delay(const HeaderMap& headers, Nanos max_backoff);
std::optional<Nanos> retry_hint_delay_at(const HeaderMap& headers, Nanos max_backoff,
                                         std::chrono::system_clock::time_point now, std::uint64_t jitter);

// Full jitter: uniform in [0, min(base × 2^attempt, max_backoff)], whole milliseconds.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, Nanos base_backoff, Nanos max_backoff);
std::chrono::milliseconds backoff_delay_with(std::uint32_t attempt, Nanos base_backoff, Nanos max_backoff,
                                             std::uint64_t jitter);

// One SplitMix64 step seeded from the wall clock.
std::uint64_t jitter_value() noexcept;
std::uint64_t splitmix64(std::uint64_t seed) noexcept;

// Connect failures, timeouts, and failures while sending the request or moving a body are worth another try;
// building, decoding and protocol errors are not.
bool is_retryable_transport_error(const gateway::TransportError& error) noexcept;

// A date of the hints, held as whole seconds since 1970 and the nanoseconds into that second: every year the
// headers can spell (0 to 9999) fits, where a nanosecond count would overflow outside 1678 to 2261.
struct HintDate {
  std::chrono::sys_seconds seconds;
  Nanos fraction{0};  // 0 to 999,999,999 ns
  bool operator==(const HintDate&) const = default;
};

// Dates of the two forms the hints use; exposed for tests. A two-digit RFC 2822 year below 50 is 20xx, any other
// two- or three-digit year 1900 + the year; four digits are the year itself.
std::optional<HintDate> parse_rfc2822(std::string_view text);
std::optional<HintDate> parse_rfc3339(std::string_view text);

// The wait from `now` until `date`: nothing for a date in the past, the largest duration when it does not fit one.
std::optional<Nanos> time_until(const HintDate& date, std::chrono::system_clock::time_point now);

}  // namespace corvane::client
