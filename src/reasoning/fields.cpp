/*
 * Gives a cheap test for whether a message may hold reasoning, so callers can skip further
 * lookups, and a strict read of one list element.
 */
#include "reasoning/fields.hpp"

#include <string_view>

#include "reasoning/provider_forms.hpp"

namespace corvane::reasoning {

bool may_hold_reasoning_fields(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
    // Compared as views: lengths first, and no out-of-line string comparisons.
    const std::string_view name = key;
    // The prefix also matches names such as `reasoning_origin`, so true is only a hint, while
    // false rules these names out.
    if (name.starts_with("reasoning") || name == "redacted_reasoning_content" || name == "thinking_blocks") return true;
  }
  return false;
}

std::optional<model::ReasoningBlock> reasoning_block_from_json_nonempty(const nlohmann::json& element) {
  auto block = reasoning_block_from_json_opt(element);
  if (!block || (!block->payload && !block->item_id && !block->data)) return std::nullopt;
  return block;
}

}  // namespace corvane::reasoning
