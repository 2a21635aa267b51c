/*
 * Moves reasoning from a provider's raw answer onto the canonical answer, choice by choice, and
 * turns plain tool-call signatures into records that carry an origin. The scope's wire format
 * picks where the raw answer is searched, and what is found there goes to the message being
 * handled. The origin slot and the budget are passed through each step, so one answer's blocks and
 * signatures draw on the same two objects. The first error ends the walk and leaves earlier
 * changes in place.
 */
#include "reasoning/answer_reasoning.hpp"

#include "reasoning/metadata_charge.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "model/reasoning.hpp"
#include "reasoning/fields.hpp"
#include "reasoning/metadata_charge.hpp"
#include "reasoning/served_model.hpp"

namespace corvane::reasoning {

// Member names as views: a map search then compares lengths and bytes inline.
using namespace std::string_view_literals;

using gateway::GatewayError;
using gateway::ReplayScope;
using model::ReasoningBlock;
using streaming::MetadataBudget;

namespace {

// Fixed accounting for a signature record beside its text and scope.
constexpr std::uint64_t kSignatureRecordBytes = 945;

using BlocksResult = std::expected<std::vector<ReasoningBlock>, GatewayError>;

// Blocks from each usable reasoning element of a list, kept with the element as payload.
BlocksResult blocks_from_elements(const nlohmann::json* elements, bool reasoning_items_only, const ReplayScope& scope,
                                  OriginSlot& slot, MetadataBudget& budget) {
  std::vector<ReasoningBlock> blocks;
  // A missing or non-array list means no reasoning, not an error.
  if (elements == nullptr || !elements->is_array()) return blocks;
  for (const auto& element : *elements) {
    if (reasoning_items_only && !json::type_is(element, "reasoning")) continue;
    auto block = reasoning_block_from_element(element, scope, slot, std::nullopt, true, budget);
    if (!block) return std::unexpected(std::move(block.error()));
    // An element may succeed without giving a block; it is skipped and the order of the others is
    // kept.
    if (*block) blocks.push_back(std::move(**block));
  }
  return blocks;
}

// The pointer aims into the caller's JSON, so it holds only while that list is unchanged; null
// stands for a missing list, a non-array or a position past the end.
const nlohmann::json* element_at(const nlohmann::json* list, std::size_t position) {
  return list != nullptr && list->is_array() && position < list->size() ? &(*list)[position] : nullptr;
}

// Where the scope's wire keeps the reasoning of the choice at `position`.
BlocksResult upstream_blocks(const nlohmann::json& upstream, std::size_t position, const ReplayScope& scope,
                             OriginSlot& slot, MetadataBudget& budget) {
  // Only the chat and Gemini cases use `position`; the other two read one answer-wide list, so a
  // second choice would be given the same elements again.
  switch (scope.wire) {
    case model::WireFormat::anthropic_messages:
      return blocks_from_elements(json::object_member(upstream, "content"), false, scope, slot, budget);
    case model::WireFormat::openai_responses:
      return blocks_from_elements(json::object_member(upstream, "output"), true, scope, slot, budget);
    case model::WireFormat::openai_chat: {
      const nlohmann::json* choice = element_at(json::object_member(upstream, "choices"), position);
      const nlohmann::json* message = choice != nullptr ? json::object_member(*choice, "message") : nullptr;
      if (message == nullptr) return std::vector<ReasoningBlock>{};
      return normalize_message_reasoning(*message, scope, slot, budget);
    }
    case model::WireFormat::google_generate_content: {
      const nlohmann::json* candidate = element_at(json::object_member(upstream, "candidates"), position);
      const nlohmann::json* content = candidate != nullptr ? json::object_member(*candidate, "content") : nullptr;
      const nlohmann::json* parts = content != nullptr ? json::object_member(*content, "parts") : nullptr;
      return blocks_from_elements(parts, false, scope, slot, budget);
    }
  }
  return std::vector<ReasoningBlock>{};
}

}  // namespace

std::expected<void, GatewayError> normalize_response_reasoning(const ReplayScope& scope,
                                                               const nlohmann::json& upstream, nlohmann::json& answer,
                                                               MetadataBudget& budget) {
  OriginSlot slot;
  if (answer.is_object()) {
    // The inline member lookup costs less than the map's find; the answer is ours to change.
    if (auto* choices = json::object_member(answer, "choices");
        choices != nullptr && choices->is_array()) {
      // Choices are paired with the raw answer by array position, and a skipped choice still
      // counts: if choice 0 is not an object, choice 1 still reads raw choice 1.
      for (std::size_t position = 0; position < choices->size(); ++position) {
        nlohmann::json& choice = (*choices)[position];
        if (!choice.is_object()) continue;
        auto* message = json::object_member(choice, "message");
        if (message == nullptr) continue;
        auto blocks = upstream_blocks(upstream, position, scope, slot, budget);
        if (!blocks) return std::unexpected(std::move(blocks.error()));
        // Stripping has to come before the new `reasoning` is set, or it would remove that too; it
        // also applies when no blocks were found.
        if (may_hold_reasoning_fields(*message)) model::strip_reasoning_fields(*message);
        // On a null message the key access would create an object, and on other non-objects it
        // would throw.
        if (!blocks->empty() && message->is_object()) (*message)["reasoning"] = model::reasoning_blocks_to_json(*blocks);
        if (auto signed_calls = normalize_tool_call_signatures(*message, scope, slot, budget); !signed_calls) {
          return signed_calls;
        }
      }
    }
  }
  // Reached also when the answer has no choices, but not after an error.
  set_served_model(answer, scope.model);
  return {};
}

std::expected<void, GatewayError> normalize_tool_call_signatures(nlohmann::json& object, const ReplayScope& scope,
                                                                 OriginSlot& slot, MetadataBudget& budget) {
  auto* calls = json::object_member(object, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return {};
  for (auto& call : *calls) {
    if (!call.is_object()) continue;
    const auto member = call.find("thought_signature"sv);
    if (member == call.end()) continue;
    // A record made by an earlier pass is not a string either, so a second run over the same calls
    // fails here.
    if (!member->is_string()) return std::unexpected(streaming::metadata_limit_error(budget));
    const std::optional<std::uint64_t> scope_bytes = scope_length(scope);
    std::uint64_t bytes = scope_bytes.value_or(0);
    // With a 55-byte scope and a 100-byte signature this gives 55 + 100 + 945 = 1100, doubled to
    // 2200. An overflow at any step is refused before the wrapped number can reach the budget.
    if (!scope_bytes ||
        __builtin_add_overflow(bytes, member->get_ref<const std::string&>().size(), &bytes) ||
        __builtin_add_overflow(bytes, kSignatureRecordBytes, &bytes) || __builtin_mul_overflow(bytes, 2, &bytes)) {
      return std::unexpected(streaming::metadata_limit_error(budget));
    }
    if (auto charged = streaming::metadata_budget_charge(budget, bytes, 4); !charged) return charged;
    // Must succeed before `*slot` is read below.
    if (auto origin = ensure_reasoning_origin(slot, scope, budget); !origin) return origin;
    model::ThoughtSignature signature{std::move(member->get_ref<std::string&>()), *slot};
    *member = model::thought_signature_to_json(signature);
  }
  return {};
}

}  // namespace corvane::reasoning
