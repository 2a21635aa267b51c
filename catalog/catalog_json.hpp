#pragma once
// Parsing a public-format catalogue document under the catalogue's JSON budget.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::catalog {

// The parsed document, or nothing when the text is not one JSON value or exceeds the catalogue budget.
std::optional<nlohmann::json> parse_catalog_json(std::string_view text);

}  // namespace corvane::catalog
