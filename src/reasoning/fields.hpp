#pragma once
// The reasoning members a canonical message may carry, and reading one element of a reasoning list as a block.
#include <optional>

#include <nlohmann/json.hpp>

#include "model/reasoning.hpp"

namespace corvane::reasoning {

// Removes `reasoning`, `reasoning_content`, `reasoning_signature`, `redacted_reasoning_content`,
// `reasoning_origin`, `reasoning_details` and `thinking_blocks` from an object; any other value is left alone.
void strip_reasoning_fields(nlohmann::json& value);

// The block the element holds, or nothing when it does not read as a block or carries none of `payload`, `item_id`
// and `data` (a bare text block says nothing an upstream can verify).
std::optional<model::ReasoningBlock> reasoning_block_from_json_nonempty(const nlohmann::json& element);

}  // namespace corvane::reasoning
