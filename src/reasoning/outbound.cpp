/*
 * Keeps in each message's `reasoning` array just the blocks whose origin equals the target scope;
 * a request or message without the expected shape passes through unchanged.
 */
#include "reasoning/outbound.hpp"

#include "model/reasoning.hpp"

namespace corvane::reasoning {
namespace {

using Json = nlohmann::json;

// An element that does not read as a reasoning block has no origin to compare, so it counts as
// foreign.
bool from_scope(const Json& element, const gateway::ReplayScope& scope) {
  const auto block = model::reasoning_block_from_json(element);
  if (!block) return false;
  const model::ReasoningOrigin& origin = block->origin;
  return origin.provider == scope.provider && origin.model == scope.model && origin.wire == scope.wire &&
         origin.account == scope.account;
}

}  // namespace

std::expected<Json, gateway::GatewayError> prepare_outbound_reasoning(Json request, const gateway::ReplayScope& scope) {
  if (!request.is_object()) return request;
  const auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return request;
  for (Json& message : *messages) {
    if (!message.is_object()) continue;
    const auto reasoning = message.find("reasoning");
    if (reasoning == message.end() || !reasoning->is_array()) continue;
    // Blocks that stay keep their order; an array that loses them all remains, empty.
    std::erase_if(reasoning->get_ref<Json::array_t&>(), [&](const Json& element) { return !from_scope(element, scope); });
  }
  return request;
}

}  // namespace corvane::reasoning
