#pragma once
// The reasoning of one upstream stream event, added to the chunk an adapter made of it.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"

namespace corvane::reasoning {

// `event` is the event as received, `chunk` the adapter's chunk text for it (or none). Gives the chunk with the
// event's reasoning deltas added, a chunk of its own for an event that carries only reasoning, or none. For now
// the chunk is returned as it came.
std::expected<std::optional<std::string>, gateway::GatewayError> normalize_stream_reasoning(
    const gateway::ReplayScope& scope, const nlohmann::json& event, std::optional<std::string> chunk);

}  // namespace corvane::reasoning
