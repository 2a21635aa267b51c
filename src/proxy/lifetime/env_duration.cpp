/*
 * Turns the raw text of an environment variable into a nanosecond duration. Both environment
 * readers fetch the value and hand it to one shared parser, differing only in whether it trims
 * first; each rejected value ends in the same precomputed fallback, so no error reaches the
 * caller.
 */
#include "proxy/lifetime/env_duration.hpp"

#include <limits>
#include <ratio>
#include <type_traits>
#include <string>

#include "json/text.hpp"
#include "json/utf8.hpp"
#include "platform/env.hpp"

namespace corvane::proxy {
namespace {

using Clock = std::chrono::steady_clock;
static_assert(std::is_same_v<Clock::period, std::nano>, "the room check counts nanoseconds");

// Saturates instead of overflowing: nanoseconds hold at most 9223372036 whole seconds, so
// 9223372037 gives the maximum duration.
std::chrono::nanoseconds whole_seconds(std::uint64_t s) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  return s > kMax ? std::chrono::nanoseconds::max() : std::chrono::seconds(static_cast<std::int64_t>(s));
}

}  // namespace

std::chrono::nanoseconds duration_ms_from(std::optional<std::string_view> raw, std::uint64_t default_seconds,
                                          bool trim) {
  const auto fallback = whole_seconds(default_seconds);
  if (!raw) return fallback;
  std::string_view text = *raw;
  if (trim) {
    // Bytes that are not valid UTF-8 mean the default before any trimming is tried.
    if (!json::is_valid_utf8(text)) return fallback;
    text = json::trim_unicode_space(text);
  }
  const auto ms = platform::parse_decimal_u64(text);
  if (!ms || *ms == 0) return fallback;
  // The duration must fit the clock when added to now.
  const auto now = Clock::now().time_since_epoch().count();
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<Clock::rep>::max() - now);
  // Dividing the room, rather than multiplying the value, keeps the check itself from overflowing;
  // 1500 ms needs 1500000000 ns of room. It also bounds the cast and conversion below.
  if (*ms > room / 1'000'000) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

std::chrono::nanoseconds env_duration_ms(std::string_view name, std::uint64_t default_seconds) {
  const auto raw = platform::env_get(name);
  return duration_ms_from(raw ? std::optional<std::string_view>(*raw) : std::nullopt, default_seconds, false);
}

std::chrono::nanoseconds env_duration_ms_trimmed(std::string_view name, std::uint64_t default_seconds) {
  const auto raw = platform::env_get(name);
  return duration_ms_from(raw ? std::optional<std::string_view>(*raw) : std::nullopt, default_seconds, true);
}

}  // namespace corvane::proxy
