#pragma once
// Turning one JSON value into a copy of another while keeping the parts they already share: members and elements
// that are equal stay where they are, so making a value that differs from its target only here and there costs
// allocations for the differences instead of a whole new tree.
#include <nlohmann/json.hpp>

namespace corvane::json {

// Afterwards `target` equals `source` exactly, number representations included. Recurses once per level of
// `source`: callers bound its depth.
void assign_reusing(nlohmann::json& target, const nlohmann::json& source);

}  // namespace corvane::json
