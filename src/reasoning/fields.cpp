#include "reasoning/fields.hpp"

#include <array>
#include <string_view>

namespace corvane::reasoning {

void strip_reasoning_fields(nlohmann::json& value) {
  static constexpr std::array<std::string_view, 7> kFields = {
      "reasoning",         "reasoning_content", "reasoning_signature", "redacted_reasoning_content",
      "reasoning_origin",  "reasoning_details", "thinking_blocks"};
  if (!value.is_object()) return;
  for (const std::string_view name : kFields) {
    if (const auto it = value.find(name); it != value.end()) value.erase(it);
  }
}

std::optional<model::ReasoningBlock> reasoning_block_from_json_nonempty(const nlohmann::json& element) {
  auto block = model::reasoning_block_from_json(element);
  if (!block || (!block->payload && !block->item_id && !block->data)) return std::nullopt;
  return std::move(*block);
}

}  // namespace corvane::reasoning
