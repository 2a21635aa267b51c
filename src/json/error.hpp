#pragma once
// The JSON reader's error: what went wrong and where, as 1-based line and byte column.
#include <cstddef>
#include <string>

namespace corvane::json {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line L column C"
  std::string to_string() const;

  bool operator==(const JsonError&) const = default;
};

}  // namespace corvane::json
