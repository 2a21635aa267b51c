#pragma once
// Other spellings of a model name (its identity keys) and the budget that bounds how many one document may add.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/error.hpp"

namespace corvane::catalog {

// For a name beginning with "claude-": the dashed form (every "." as "-") and the dotted form (a "-" between two
// digits as ".", except before an 8-digit date). Both are returned even when equal to the name; otherwise empty.
std::vector<std::string> claude_id_forms(std::string_view name);

// The identity keys of a name, in order: the name, its two Claude forms, and the name without a "us.", "eu." or
// "global." region prefix. May hold repeats.
std::vector<std::string> model_name_forms(std::string_view name);

// What one imported document may still add to the identity index.
struct DerivedIdentityBudget {
  std::uint64_t models_left = 32'768;
  std::uint64_t bytes_left = 134'217'728;
};

// Charges one (provider, model name) pair; fails with Invalid "catalog import exceeds derived identity limits".
std::expected<void, CatalogError> charge_derived_identity(DerivedIdentityBudget& budget, std::string_view provider,
                                                          std::string_view name);

}  // namespace corvane::catalog
