#include "reasoning/fields.hpp"

namespace corvane::reasoning {

std::optional<model::ReasoningBlock> reasoning_block_from_json_nonempty(const nlohmann::json& element) {
  auto block = model::reasoning_block_from_json(element);
  if (!block || (!block->payload && !block->item_id && !block->data)) return std::nullopt;
  return std::move(*block);
}

}  // namespace corvane::reasoning
