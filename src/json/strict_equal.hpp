#pragma once
// JSON equality. The strict form keeps number kinds apart: 1 and 1.0 differ, while an integer is the same value
// whether it was stored signed or unsigned; for deciding whether a client sent the same declaration twice.
#include <nlohmann/json.hpp>

namespace corvane::json {

// Equal types and values, member by member; numbers fall in three kinds (non-negative integers, negative
// integers, doubles) and only numbers of one kind compare equal.
bool json_strict_equal(const nlohmann::json& a, const nlohmann::json& b);

// The same comparison with numbers equal when their values are equal as IEEE doubles (1 and 1.0 match, and so do
// integers past 2^53 that round to one double): what survives a client that reads JSON numbers as doubles.
bool json_equal_as_doubles(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace corvane::json
