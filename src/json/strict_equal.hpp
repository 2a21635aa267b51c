#pragma once
// JSON equality that keeps number kinds apart: 1 and 1.0 differ, while an integer is the same value whether it
// was stored signed or unsigned. For deciding whether a client sent the same declaration twice.
#include <nlohmann/json.hpp>

namespace corvane::json {

// Equal types and values, member by member; numbers fall in three kinds (non-negative integers, negative
// integers, doubles) and only numbers of one kind compare equal.
bool json_strict_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace corvane::json
