/*
 * Rewrites one carried reasoning block in the form a Gemini or Anthropic upstream takes. Both
 * writers read the value through reasoning_block_from_json_opt, which turns a read error into
 * nothing, and then give up on a block that lacks a member the target form needs.
 */
#include "reasoning/provider_forms.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "json/lookup.hpp"

namespace corvane::reasoning {

using model::ReasoningKind;
using nlohmann::json;

namespace {

bool payload_type_is(const json& payload, std::string_view type) {
  const std::string* found = corvane::json::text_member(payload, "type");
  return found != nullptr && *found == type;
}

}  // namespace

std::optional<model::ReasoningBlock> reasoning_block_from_json_opt(const json& value) {
  auto block = model::reasoning_block_from_json(value);
  if (!block) return std::nullopt;
  return std::move(*block);
}

std::optional<json> reasoning_block_to_gemini_part(const json& value) {
  auto block = reasoning_block_from_json_opt(value);
  if (!block || !block->text) return std::nullopt;
  json part{{"text", std::move(*block->text)}, {"thought", true}};
  if (block->signature) part["thoughtSignature"] = std::move(*block->signature);
  return part;
}

std::optional<json> reasoning_block_to_anthropic(const json& value) {
  auto block = reasoning_block_from_json_opt(value);
  if (!block) return std::nullopt;
  // The provider's own payload goes back whole, but only when its type agrees with the block's
  // kind. A text block holding a "redacted_thinking" payload falls through and is rebuilt from its
  // text and signature.
  if (block->payload &&
      ((block->kind == ReasoningKind::text && payload_type_is(*block->payload, "thinking")) ||
       (block->kind == ReasoningKind::redacted && payload_type_is(*block->payload, "redacted_thinking")))) {
    return std::move(*block->payload);
  }
  switch (block->kind) {
    case ReasoningKind::text:
      // Text alone is not enough here, unlike in the Gemini form, where the signature is optional.
      if (!block->text || !block->signature) return std::nullopt;
      return json{
          {"type", "thinking"}, {"thinking", std::move(*block->text)}, {"signature", std::move(*block->signature)}};
    case ReasoningKind::redacted:
      if (!block->data) return std::nullopt;
      return json{{"type", "redacted_thinking"}, {"data", std::move(*block->data)}};
    case ReasoningKind::encrypted: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace corvane::reasoning
