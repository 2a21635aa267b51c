#pragma once
// Reasoning comes back from upstreams in many shapes: typed element lists (`reasoning_details`, `thinking_blocks`,
// content blocks, Responses items, Gemini parts) or flat members of a chat message. These turn any of them into the
// ReasoningBlock list the gateway carries across turns. Whatever is derived from an upstream answer is charged to
// that answer's metadata budget before any text is copied, so an oversized answer fails before the copies exist.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "model/reasoning.hpp"
#include "streaming/retention.hpp"

namespace corvane::reasoning {

// The origin shared by every block and signature of one upstream answer: filled once, on first need.
using OriginSlot = std::optional<model::ReasoningOrigin>;

// A reasoning element type ("thinking", "reasoning", "reasoning.text", "redacted_thinking", "reasoning.summary",
// "reasoning.encrypted", compared exactly), or, for any other type, an element whose `thought` is true.
bool is_reasoning_element(const nlohmann::json& element);
// A reasoning element an adapter can carry: "redacted_thinking" and "reasoning.encrypted" need a string `data`.
bool is_usable_reasoning_element(const nlohmann::json& element);

// The `summary` texts of a Responses reasoning item joined with line feeds; when that is empty, its `content`
// parts of type "reasoning_text" joined the same way.
std::string reasoning_item_text(const nlohmann::json& item);

// Fills an empty slot with the scope's origin stamped now, charging (scope length + 769) bytes and one item first.
// A filled slot is left as it is and costs nothing.
std::expected<void, gateway::GatewayError> ensure_reasoning_origin(OriginSlot& slot, const gateway::ReplayScope& scope,
                                                                   streaming::MetadataBudget& budget);

// One block from one element of any provider form, or nothing when the element is no usable reasoning element
// (then nothing is charged). `source_field` names the member that held the element; `with_payload` keeps a copy
// of the element on the block. The block is charged, then the origin ensured, then the block built.
std::expected<std::optional<model::ReasoningBlock>, gateway::GatewayError> reasoning_block_from_element(
    const nlohmann::json& element, const gateway::ReplayScope& scope, OriginSlot& slot,
    std::optional<std::string_view> source_field, bool with_payload, streaming::MetadataBudget& budget);

// The reasoning of one chat-completions message or stream delta: the blocks of `reasoning_details`, else of
// `thinking_blocks`, else a text block from `reasoning_content` or `reasoning` (with `reasoning_signature`)
// followed by a redacted block from `redacted_reasoning_content`. The first failed charge ends the call.
std::expected<std::vector<model::ReasoningBlock>, gateway::GatewayError> normalize_message_reasoning(
    const nlohmann::json& message, const gateway::ReplayScope& scope, OriginSlot& slot,
    streaming::MetadataBudget& budget);

// The same precedence for reasoning a client sends back in a provider's flat form: every block gets a copy of
// `origin`, nothing is charged and nothing fails.
std::vector<model::ReasoningBlock> legacy_reasoning_blocks(const nlohmann::json& message,
                                                           const model::ReasoningOrigin& origin);

}  // namespace corvane::reasoning
