#pragma once
// Reading one element of a reasoning list as a block.
#include <optional>

#include <nlohmann/json.hpp>

#include "model/reasoning.hpp"

namespace corvane::reasoning {

// Removing a message's reasoning members is `model::strip_reasoning_fields`.
using model::strip_reasoning_fields;

// Whether some member of `value` may be one of those reasoning members, told from one pass over its member names
// (any name starting "reasoning" counts). False for a value that is no object: there is nothing to strip then.
bool may_hold_reasoning_fields(const nlohmann::json& value);

// The block the element holds, or nothing when it does not read as a block or carries none of `payload`, `item_id`
// and `data` (a bare text block says nothing an upstream can verify).
std::optional<model::ReasoningBlock> reasoning_block_from_json_nonempty(const nlohmann::json& element);

}  // namespace corvane::reasoning
