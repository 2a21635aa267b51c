#pragma once
// The prices to charge for one request, with the model's context tiers applied.
#include <cstdint>
#include <optional>

#include "catalog/model.hpp"

namespace corvane::catalog {

// Nothing when the model has no cost. For each price, the tier with the highest threshold strictly below
// `input_tokens` that gives a usable price wins, unless the base price comes from a higher-ranked source than the
// tier list.
std::optional<Cost> model_pricing(const CatalogModel& model, std::uint64_t input_tokens);

}  // namespace corvane::catalog
