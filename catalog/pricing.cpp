/*
 * Prices one request by laying the context tiers that its input size exceeds over the model's base
 * cost, each price on its own.
 */
#include "catalog/pricing.hpp"

#include <cmath>
#include <vector>

namespace corvane::catalog {

std::optional<Cost> model_pricing(const CatalogModel& model, std::uint64_t input_tokens) {
  if (!model.cost) return std::nullopt;
  Cost prices = *model.cost;
  if (!model.context_cost_tiers) return prices;

  std::vector<const ContextCostTier*> applying;
  for (const auto& tier : *model.context_cost_tiers) {
    // Strictly below: a threshold of 1000 applies from 1001 tokens.
    if (tier.above_input_tokens < input_tokens) applying.push_back(&tier);
  }
  // Lowest threshold first, so higher tiers overwrite lower ones below; among equal thresholds the
  // later listed wins.
  std::stable_sort(applying.begin(), applying.end(), [](const ContextCostTier* a, const ContextCostTier* b) {
    return a->above_input_tokens < b->above_input_tokens;
  });

  int tier_rank = source_rank(field_source(model, "context_cost_tiers"));
  struct Slot {
    std::optional<double> Cost::*price;
    std::string_view path;
  };
  static constexpr Slot kSlots[] = {
      {&Cost::input, "cost.input"},
      {&Cost::output, "cost.output"},
      {&Cost::cache_read, "cost.cache_read"},
      {&Cost::cache_write, "cost.cache_write"},
  };
  for (const auto& slot : kSlots) {
    // On equal rank the tiers still apply.
    if (tier_rank < source_rank(field_source(model, slot.path))) continue;
    for (const ContextCostTier* tier : applying) {
      const auto& price = tier->cost.*slot.price;
      // A missing, infinite, NaN or negative price leaves the earlier one standing.
      if (price && std::isfinite(*price) && !(*price < 0.0)) prices.*slot.price = price;
    }
  }
  return prices;
}

}  // namespace corvane::catalog
