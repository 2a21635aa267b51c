#pragma once
// Reasoning carried in a request goes back only to the upstream that produced it.
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"

namespace corvane::reasoning {

// Keeps, in each message's `reasoning` list, only the blocks whose origin names the scope's provider, model, wire
// and account; blocks that do not read as blocks go too.
std::expected<nlohmann::json, gateway::GatewayError> prepare_outbound_reasoning(nlohmann::json request,
                                                                                const gateway::ReplayScope& scope);

}  // namespace corvane::reasoning
