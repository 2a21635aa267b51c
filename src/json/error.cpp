/*
 * Joins an error's message and position into one readable text.
 */
#include "json/error.hpp"

#include <fmt/format.h>

namespace corvane::json {

std::string JsonError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

}  // namespace corvane::json
