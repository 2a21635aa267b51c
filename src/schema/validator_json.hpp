#pragma once
// JSON value comparisons with JSON Schema's number semantics: 1 and 1.0 are the same value.
#include <cstddef>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::schema::detail {

bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// -1, 0 or 1; both values must be numbers.
int compare_numbers(const nlohmann::json& a, const nlohmann::json& b);

// Exact for integers; for other numbers within the rounding of doubles.
bool is_multiple_of(const nlohmann::json& value, const nlohmann::json& divisor);

// The first pair of equal elements of an array (by the index of the later one), if any.
std::optional<std::pair<std::size_t, std::size_t>> find_duplicate(const nlohmann::json& array);

}  // namespace corvane::schema::detail
