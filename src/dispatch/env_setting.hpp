#pragma once
// The dispatch settings' number rule: white space trimmed at both ends, an optional "+", then decimal digits that
// fit 64 bits; anything else (absent, empty, "-3", letters, too large) is nothing and the caller's default applies.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::dispatch {

std::optional<std::uint64_t> parse_setting(std::string_view text);
std::optional<std::uint64_t> env_setting(std::string_view name);

}  // namespace corvane::dispatch
