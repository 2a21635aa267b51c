/*
 * Builds and resets the state a stream carries between events, and accounts for the metadata of a
 * response value before rewriting it. charge_chunk_metadata first asks carries_metadata whether
 * there is anything to do, then has chunk_metadata_charge walk each choice's message and delta.
 * charge_container splits those into reasoning, thought signatures and wire identities, and the
 * first refusal travels straight back up. Stamping starts only once the whole walk has passed, so
 * the charge has to foresee what the stamps will add.
 */
#include "streaming/stream_state.hpp"

#include <string>
#include <utility>

#include "json/lookup.hpp"
#include "streaming/origin_stamp.hpp"
#include "streaming/toolcall/projection.hpp"

namespace corvane::streaming {

namespace {

using gateway::GatewayError;
using Json = nlohmann::json;
using Charged = std::expected<void, GatewayError>;

OriginScope origin_scope(const gateway::ReplayScope& scope) {
  OriginScope out{scope.provider, scope.model, std::nullopt};
  if (scope.account) out.account = *scope.account;
  return out;
}

Charged charge_reasoning(MetadataBudget& budget, const Json& reasoning, const OriginScope& scope) {
  // Reasoning that is present but not an array is refused, not skipped. The array is charged once
  // as a whole, and the loop then adds the cost of each block's origin under this scope.
  if (!reasoning.is_array()) return std::unexpected(metadata_limit_error(budget));
  if (auto ok = metadata_charge_value(budget, reasoning); !ok) return ok;
  for (const Json& block : reasoning) {
    if (auto ok = metadata_charge_origin(budget, json::object_member(block, "origin"), scope); !ok) return ok;
  }
  return {};
}

Charged charge_signature(MetadataBudget& budget, const Json& signature, const OriginScope& scope) {
  if (json::text_member(signature, "data") == nullptr) return std::unexpected(metadata_limit_error(budget));
  if (auto ok = metadata_charge_value(budget, signature); !ok) return ok;
  return metadata_charge_origin(budget, json::object_member(signature, "origin"), scope);
}

// Each identity becomes the serving provider's: a differing provider name costs its length, and every identity 32.
Charged charge_wire_ids(MetadataBudget& budget, const Json& wire_ids, const OriginScope& scope) {
  if (!wire_ids.is_array()) return std::unexpected(metadata_limit_error(budget));
  if (auto ok = metadata_charge_value(budget, wire_ids); !ok) return ok;
  for (const Json& identity : wire_ids) {
    // All four text members must be there; one incomplete identity fails the whole charge.
    const std::string* provider = json::text_member(identity, "provider");
    if (provider == nullptr || json::text_member(identity, "wire") == nullptr ||
        json::text_member(identity, "scope") == nullptr || json::text_member(identity, "part_id") == nullptr) {
      return std::unexpected(metadata_limit_error(budget));
    }
    // The full length of the serving name is charged, not the difference: a six-character provider
    // replacing another costs 6 + 32 = 38, an unchanged one 32.
    if (*provider != scope.provider) {
      if (auto ok = metadata_budget_charge(budget, scope.provider.size(), 0); !ok) return ok;
    }
    if (auto ok = metadata_budget_charge(budget, 32, 0); !ok) return ok;
  }
  return {};
}

Charged charge_container(MetadataBudget& budget, const Json& container, const OriginScope& scope) {
  if (const Json* reasoning = json::object_member(container, "reasoning")) {
    if (auto ok = charge_reasoning(budget, *reasoning, scope); !ok) return ok;
  }
  const Json* calls = json::object_member(container, "tool_calls");
  // Missing or non-array calls cost nothing, unlike a non-array "reasoning", which fails above.
  if (calls == nullptr || !calls->is_array()) return {};
  for (const Json& call : *calls) {
    if (const Json* signature = json::object_member(call, "thought_signature")) {
      if (auto ok = charge_signature(budget, *signature, scope); !ok) return ok;
    }
    if (const Json* wire_ids = json::object_member(call, "wire_ids")) {
      if (auto ok = charge_wire_ids(budget, *wire_ids, scope); !ok) return ok;
    }
  }
  return {};
}

// Whether a choice's message or delta holds reasoning or calls: the only parts the charge and the stamps touch.
// A walk over the few members of each, cheaper than the lookups of the three passes.
bool carries_metadata(const Json& value) {
  const Json* choices = json::object_member(value, "choices");
  if (choices == nullptr || !choices->is_array()) return false;
  for (const Json& choice : *choices) {
    if (!choice.is_object()) continue;
    for (const auto& [holder, part] : choice.get_ref<const Json::object_t&>()) {
      if ((holder != "message" && holder != "delta") || !part.is_object()) continue;
      for (const auto& [name, member] : part.get_ref<const Json::object_t&>()) {
        // The name alone decides, whatever the member's type, so a malformed "reasoning" still
        // reaches the charge and is refused there.
        if (name == "reasoning" || name == "tool_calls") return true;
      }
    }
  }
  return false;
}

}  // namespace

std::expected<StreamState, GatewayError> stream_state_new(gateway::ReplayScope scope,
                                                          const gateway::RetentionLimits& limits) {
  auto budget = RetentionBudget::make(limits);
  if (!budget) return std::unexpected(std::move(budget.error()));
  // The assembler is made from scope and the budget first; both are moved into the state below and
  // must not be read after that.
  auto assembler = toolcall::tool_call_assembler_new(scope, *budget);
  if (!assembler) return std::unexpected(std::move(assembler.error()));
  return StreamState(std::move(scope), std::move(*budget), std::move(*assembler));
}

void stream_state_install_handler(StreamState& state, toolcall::ToolCallObserver observer) {
  toolcall::set_tool_call_observer(state.assembler, std::move(observer.callback));
}

void stream_state_reset(StreamState& state) {
  toolcall::reset_tool_assembler(state.assembler);
  retained_stream_clear_final(state.usage_tracker);
  state.reasoning.clear();
  state.open_choices.clear();
  state.seen_choices.clear();
  state.chunk_value.reset();
  // Comes last because reasoning.clear() releases its own charge, which has to happen while the
  // budget still holds it. Clearing the two sets returns no charge by itself; this reset covers
  // that.
  retention_reset(*state.budget);
}

std::expected<void, GatewayError> chunk_metadata_charge(MetadataBudget& budget, const Json& value,
                                                        const gateway::ReplayScope& scope) {
  const Json* choices = json::object_member(value, "choices");
  if (choices == nullptr || !choices->is_array()) return {};
  const OriginScope serving = origin_scope(scope);
  for (const Json& choice : *choices) {
    // Both holders are tried, so the same walk serves whole answers and stream chunks.
    for (const char* holder : {"message", "delta"}) {
      if (const Json* container = json::object_member(choice, holder)) {
        if (auto ok = charge_container(budget, *container, serving); !ok) return ok;
      }
    }
  }
  return {};
}

std::expected<void, GatewayError> charge_chunk_metadata(Json& value, const gateway::ReplayScope& scope,
                                                        bool stream_mode) {
  if (!carries_metadata(value)) return {};
  // A new budget for each call keeps one chunk's charges from counting against the next, and
  // charges made before a failure vanish with it. The stamps below write into value and have no
  // undo, so they must stay after the check.
  MetadataBudget budget = chunk_metadata_budget(stream_mode);
  if (auto ok = chunk_metadata_charge(budget, value, scope); !ok) return ok;
  stamp_response_origin(value, scope);
  toolcall::stamp_wire_ids(value, scope);
  return {};
}

}  // namespace corvane::streaming
