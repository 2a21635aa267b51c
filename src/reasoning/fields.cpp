#include "reasoning/fields.hpp"

#include "reasoning/provider_forms.hpp"

namespace corvane::reasoning {

std::optional<model::ReasoningBlock> reasoning_block_from_json_nonempty(const nlohmann::json& element) {
  auto block = reasoning_block_from_json_opt(element);
  if (!block || (!block->payload && !block->item_id && !block->data)) return std::nullopt;
  return block;
}

}  // namespace corvane::reasoning
