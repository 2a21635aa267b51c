/*
 * Turns setting text into a number, with environment values passing through the same parser as
 * plain text.
 */
#include "dispatch/env_setting.hpp"

#include "platform/env.hpp"

namespace corvane::dispatch {

std::optional<std::uint64_t> parse_setting(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  // The +1 turns an index into a length: in " 42 " first is 1 and last is 2, leaving two
  // characters.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return platform::parse_decimal_u64(text);
}

std::optional<std::uint64_t> env_setting(std::string_view name) {
  auto value = platform::env_get(name);
  if (!value) return std::nullopt;
  return parse_setting(*value);
}

}  // namespace corvane::dispatch
