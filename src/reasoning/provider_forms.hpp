#pragma once
// Carried reasoning blocks written in an upstream's own dialect, and the lenient reader behind them. A block that
// the target form cannot express gives nothing and the caller leaves it out; none of these fails.
#include <nlohmann/json.hpp>
#include <optional>

#include "model/reasoning.hpp"

namespace corvane::reasoning {

// The block the value holds, or nothing when it does not read as one.
std::optional<model::ReasoningBlock> reasoning_block_from_json_opt(const nlohmann::json& value);

// {"text", "thought": true, "thoughtSignature" when signed} for a block with text; nothing without text.
std::optional<nlohmann::json> reasoning_block_to_gemini_part(const nlohmann::json& value);

// The provider's own "thinking" / "redacted_thinking" payload when it matches the block's kind; else a signed
// "thinking" block or a "redacted_thinking" block with data. Encrypted reasoning never becomes an Anthropic block.
std::optional<nlohmann::json> reasoning_block_to_anthropic(const nlohmann::json& value);

}  // namespace corvane::reasoning
