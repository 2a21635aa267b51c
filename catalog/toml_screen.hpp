#pragma once
// toml++ 3.3 must not see a non-ASCII character where its grammar looks for white space: anywhere outside a string
// or a comment (a line such as `clé = 1`), and inside a multi-line basic string right after a line-ending
// backslash. There it reaches unreachable code (undefined behaviour) instead of reporting an error. Every TOML text
// from outside is screened with this before the library parses it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::catalog {

struct TomlScreenFailure {
  std::size_t offset = 0;  // byte offset of the character
  std::size_t length = 1;  // its bytes (1 for a byte that starts no valid sequence)
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters, as the TOML reader counts them
  std::string message;
};

// Nothing when the library may parse the text (a byte-order mark at its start is fine).
std::optional<TomlScreenFailure> screen_toml_text(std::string_view text);

}  // namespace corvane::catalog
