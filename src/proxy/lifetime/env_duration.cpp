#include "proxy/lifetime/env_duration.hpp"

#include <limits>
#include <ratio>
#include <type_traits>
#include <string>

#include "json/utf8.hpp"
#include "platform/env.hpp"

namespace corvane::proxy {
namespace {

using Clock = std::chrono::steady_clock;
static_assert(std::is_same_v<Clock::period, std::nano>, "the room check counts nanoseconds");

std::chrono::nanoseconds whole_seconds(std::uint64_t s) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  return s > kMax ? std::chrono::nanoseconds::max() : std::chrono::seconds(static_cast<std::int64_t>(s));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

std::size_t sequence_length(const char* p, const char* end) {
  return static_cast<unsigned char>(*p) < 0x80 ? 1 : json::utf8_sequence_length(p, end);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk forward code point by code point.
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    const std::size_t len = sequence_length(p, end);
    if (len == 0 || !is_white_space(decode(reinterpret_cast<const unsigned char*>(p), len))) break;
    p += len;
  }
  // Trailing: find the start of the last code point (continuation bytes are 10xxxxxx).
  while (end != p) {
    const char* start = end - 1;
    while (start != p && (static_cast<unsigned char>(*start) & 0xC0) == 0x80 && end - start < 4) --start;
    const std::size_t len = sequence_length(start, end);
    if (len == 0 || start + len != end || !is_white_space(decode(reinterpret_cast<const unsigned char*>(start), len)))
      break;
    end = start;
  }
  return {p, static_cast<std::size_t>(end - p)};
}

std::chrono::nanoseconds duration_ms_from(std::optional<std::string_view> raw, std::uint64_t default_seconds,
                                          bool trim) {
  const auto fallback = whole_seconds(default_seconds);
  if (!raw) return fallback;
  std::string_view text = *raw;
  if (trim) {
    if (!json::is_valid_utf8(text)) return fallback;
    text = trim_unicode_space(text);
  }
  const auto ms = platform::parse_decimal_u64(text);
  if (!ms || *ms == 0) return fallback;
  // The duration must fit the clock when added to now.
  const auto now = Clock::now().time_since_epoch().count();
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<Clock::rep>::max() - now);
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
