#pragma once
// ECMA-262 style regular expressions for `pattern`, `patternProperties` and the "regex" format, run by PCRE2 with
// match limits. The PCRE2 types stay in the .cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::schema::detail {

struct PatternLimits {
  std::uint32_t match_limit = 1'000'000;   // backtracking steps per match
  std::uint32_t depth_limit = 10'000;      // nested backtracking frames per match
  std::uint32_t heap_limit_kib = 16 * 1024;
};

enum class PatternMatch : std::uint8_t { Match, NoMatch, Error };

class Pattern {
 public:
  // Compiled for search (not anchored) in UTF mode; nothing when the expression is not valid.
  static std::optional<Pattern> compile(std::string_view ecma_source, const PatternLimits& limits);

  // Error means a limit was hit or the subject is not valid UTF-8.
  PatternMatch search(std::string_view subject) const;

  const std::string& source() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The ECMA-262 expression rewritten in PCRE2 syntax; nothing when it cannot be expressed.
std::optional<std::string> translate_ecma_pattern(std::string_view source);

}  // namespace corvane::schema::detail
