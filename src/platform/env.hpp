#pragma once
// The one place that reads the process environment. Settings follow the project's rules: decimal with an optional
// leading "+", absent/empty/invalid means the default, zero means the default for durations, out-of-range means the
// default, switches are on for "1" or "true" in any letter case.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::platform {

// Raw value of a variable; nothing when unset. A set but empty variable gives "".
std::optional<std::string> env_get(std::string_view name);

// Whether any of `names` is set and not empty, as getenv would read them (a name's first entry counts). Each thread
// keeps its last few answers until env_set or env_unset changes the environment, so asking on every request costs
// a comparison of the names. Takes no lock, so that workers asking at once do not contend; like getenv, it must not
// race a change of the environment.
bool env_any_nonempty(std::span<const std::string_view> names) noexcept;

// Sets or removes a variable of this process (used when exporting configuration keys).
void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);

// Parses "[+]digits". Nothing for empty text, a lone "+", any other character, or a value above UINT64_MAX.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// Like parse_decimal_u64, but a value above UINT64_MAX saturates instead of failing.
std::optional<std::uint64_t> parse_decimal_u64_saturating(std::string_view text);

// A numeric setting within [min, max]; anything else (absent, empty, invalid, out of range) gives `fallback`.
std::uint64_t env_u64(std::string_view name, std::uint64_t fallback, std::uint64_t min = 0,
                      std::uint64_t max = UINT64_MAX);

// A duration in milliseconds (names ending _MS); zero, absent or invalid give `fallback`.
std::chrono::milliseconds env_millis(std::string_view name, std::chrono::milliseconds fallback);

// A duration in seconds (names ending _SECS); zero, absent or invalid give `fallback`.
std::chrono::seconds env_seconds(std::string_view name, std::chrono::seconds fallback);

// A switch: on for "1" or "true" in any letter case, read at each call.
bool env_flag(std::string_view name);

// A strict switch: on only for exactly "1".
bool env_flag_exact_one(std::string_view name);

}  // namespace corvane::platform
