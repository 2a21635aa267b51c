/*
 * Steering starts from the catalogue: a model's option list becomes one control value, and the
 * later steps read that value instead of the catalogue. A request's effort word is first
 * normalised, then either matched against an adaptive control's levels or turned into a share of
 * max_tokens under a budget control. The only shared state is the process-wide catalogue snapshot,
 * which one overload fetches; the rest depends on its arguments alone.
 */
#include "providers/anthropic_reasoning.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "catalog/builtin.hpp"
#include "catalog/global.hpp"
#include "catalog/lookup.hpp"
#include "providers/reasoning_effort.hpp"

namespace corvane::providers {
namespace {

using catalog::EffortLevel;
using Control = AnthropicReasoningControl;

constexpr std::string_view kBudgetDoesNotFit = "max_tokens cannot accommodate the configured reasoning budget";

// Two passes make an effort option win over a budget option listed before it. Effort options
// without values are skipped, which keeps the adaptive levels non-empty.
Control control_from_options(const std::vector<catalog::ReasoningOption>& options) {
  for (const auto& option : options) {
    const auto* effort = std::get_if<catalog::ReasoningOption::Effort>(&option.value);
    if (effort != nullptr && !effort->values.empty()) return Control{Control::AdaptiveEffort{effort->values}};
  }
  for (const auto& option : options) {
    if (const auto* budget = std::get_if<catalog::ReasoningOption::BudgetTokens>(&option.value)) {
      Control::ThinkingBudget out;
      // A missing minimum keeps the struct's default of 1024, and a missing maximum leaves only
      // max_tokens as the upper limit.
      if (budget->min) out.min = *budget->min;
      if (budget->max) out.max = *budget->max;
      return Control{out};
    }
  }
  return Control{Control::Unsupported{}};
}

// The rank of a word in the level order, or nothing for a word outside it.
std::optional<EffortLevel> effort_level_of(std::string_view word) {
  // Walks the enumerators by number, so they must stay contiguous and ordered from none to max.
  for (auto level = static_cast<int>(EffortLevel::none); level <= static_cast<int>(EffortLevel::max); ++level) {
    if (catalog::effort_level_name(static_cast<EffortLevel>(level)) == word) return static_cast<EffortLevel>(level);
  }
  return std::nullopt;
}

// ⌊numerator·m/denominator⌋ without forming numerator·m, which overflows for large m.
std::uint64_t scaled_floor(std::uint64_t m, std::uint64_t numerator, std::uint64_t denominator) {
  // Splits m into quotient and remainder: for m = 10 and 3/4 this is 3·2 + 3·2/4 = 6 + 1 = 7, the
  // floor of 7.5.
  return numerator * (m / denominator) + numerator * (m % denominator) / denominator;
}

}  // namespace

Control anthropic_model_options(const catalog::CatalogSnapshot* snapshot, std::string_view model) {
  const std::string qualified = "anthropic/" + std::string(model);
  const catalog::CatalogModel* entry = snapshot != nullptr ? catalog::snapshot_resolve(*snapshot, qualified) : nullptr;
  if (entry != nullptr && entry->capabilities.reasoning == catalog::Support::unsupported) {
    return Control{Control::Unsupported{}};
  }
  if (entry != nullptr && !entry->reasoning_options.empty()) return control_from_options(entry->reasoning_options);
  return control_from_options(catalog::claude_reasoning_options(model));
}

Control anthropic_model_options(std::string_view model) {
  // The local shared pointer keeps the snapshot alive while the other overload reads it through a
  // raw pointer.
  const std::shared_ptr<const catalog::CatalogSnapshot> snapshot = catalog::catalog_snapshot();
  return anthropic_model_options(snapshot.get(), model);
}

std::string_view anthropic_requested_effort(std::string_view effort, bool pro) {
  // Anthropic has no "minimal": it reads as "low" before the pro step.
  return parse_reasoning_effort(effort == "minimal" ? std::string_view("low") : effort, pro);
}

std::string_view anthropic_effort_level(const Control& control, std::string_view word) {
  const auto* adaptive = std::get_if<Control::AdaptiveEffort>(&control.value);
  if (adaptive == nullptr || adaptive->levels.empty()) return "high";
  const EffortLevel asked = effort_level_of(word).value_or(EffortLevel::high);
  std::optional<EffortLevel> nearest_above;
  for (const EffortLevel level : adaptive->levels) {
    // The levels may come in any order, so the whole list is scanned: asked for medium, a model
    // with low and high gives high.
    if (level >= asked && (!nearest_above || level < *nearest_above)) nearest_above = level;
  }
  if (nearest_above) return catalog::effort_level_name(*nearest_above);
  return catalog::effort_level_name(*std::max_element(adaptive->levels.begin(), adaptive->levels.end()));
}

std::expected<std::uint64_t, gateway::GatewayError> anthropic_thinking_budget(const Control& control,
                                                                              std::string_view word,
                                                                              std::uint64_t max_tokens) {
  const std::uint64_t m = max_tokens;
  // Thinking must leave at least one token for the answer; zero is tested first because the
  // unsigned subtraction would wrap.
  const std::uint64_t ceiling = m == 0 ? 0 : m - 1;
  const auto* budget = std::get_if<Control::ThinkingBudget>(&control.value);
  const std::uint64_t upper = budget != nullptr && budget->max ? std::min(ceiling, *budget->max) : ceiling;
  // With a minimum of 1024, max_tokens of 1024 is refused (upper is 1023) and 1025 is accepted.
  if (budget == nullptr || budget->min > upper) {
    return std::unexpected(gateway::GatewayError::provider_error(400, std::string(kBudgetDoesNotFit)));
  }
  // Words without a branch below get the whole ceiling.
  std::uint64_t target = ceiling;
  if (word == "low") {
    target = m / 4;
  } else if (word == "medium") {
    target = m / 2;
  } else if (word == "high") {
    target = scaled_floor(m, 3, 4);
  } else if (word == "xhigh") {
    target = scaled_floor(m, 9, 10);
  }
  // For max_tokens 2000 and "low" the target of 500 rises to a minimum of 1024. The check above
  // has put the minimum at or below upper, so the raised value still fits.
  return target < budget->min ? budget->min : std::min(target, upper);
}

}  // namespace corvane::providers
