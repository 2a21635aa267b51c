#pragma once
// Millisecond durations from the environment, with a default in whole seconds. The value is "[+]digits" read as
// an unsigned 64-bit count; absent, empty, invalid, zero, or too far for the monotonic clock means the default.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::proxy {

// The value is taken exactly as it stands: " 1500" is invalid.
std::chrono::nanoseconds env_duration_ms(std::string_view name, std::uint64_t default_seconds);

// The same after trimming leading and trailing Unicode white space: " 1500" is 1.5 s.
std::chrono::nanoseconds env_duration_ms_trimmed(std::string_view name, std::uint64_t default_seconds);

// The rules above applied to a raw value (nothing = unset), so they can be checked without the environment.
std::chrono::nanoseconds duration_ms_from(std::optional<std::string_view> raw, std::uint64_t default_seconds,
                                          bool trim);

}  // namespace corvane::proxy
