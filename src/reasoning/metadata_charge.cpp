/*
 * Adds up the size of reasoning metadata with checked sums and charges it to a budget, so that an
 * overflow ends in the same limit error as a plain excess.
 */
#include "reasoning/metadata_charge.hpp"

#include "model/usage.hpp"

namespace corvane::reasoning {

std::optional<std::uint64_t> scope_length(const gateway::ReplayScope& scope) {
  std::uint64_t length = scope.provider.size();
  if (!model::add_checked(length, scope.model.size()) ||
      !model::add_checked(length, scope.account ? scope.account->size() : 0)) {
    return std::nullopt;
  }
  return length;
}

std::expected<void, gateway::GatewayError> charge_block_metadata(const gateway::ReplayScope& scope,
                                                                 streaming::MetadataBudget& budget,
                                                                 std::uint64_t text_length) {
  // For a scope of 40 bytes and a text of 1000 this gives 2 x (40 + 1000 + 1081) = 4242 bytes.
  std::optional<std::uint64_t> total = scope_length(scope);
  if (!total || !model::add_checked(*total, text_length) || !model::add_checked(*total, kBlockMetadataBytes) ||
      __builtin_mul_overflow(*total, 2, &*total)) {
    return std::unexpected(streaming::metadata_limit_error(budget));
  }
  return streaming::metadata_budget_charge(budget, *total, 4);
}

}  // namespace corvane::reasoning
