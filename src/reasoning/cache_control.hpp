#pragma once
// The client's prompt-cache policy (`x-cache`) in the terms of each upstream: a cache key for the Responses wire,
// nothing for the chat and Gemini wires. Anthropic breakpoints are not placed yet.
#include <expected>
#include <optional>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "model/shim_cache.hpp"
#include "model/wire_identity.hpp"

namespace corvane::reasoning {

// No policy without an `x-cache` member; one that does not read fails with 400 "invalid x-cache: expected segments
// with message indices and static/session/turn stability".
std::expected<std::optional<model::CachePolicy>, gateway::GatewayError> read_cache_policy(
    const nlohmann::json& request);

// The request the builder goes on with, after the policy was read.
std::expected<nlohmann::json, gateway::GatewayError> apply_cache_segments(nlohmann::json request,
                                                                          model::WireFormat wire);

// Removes `x-cache` from the body; for the Responses wire the policy's key becomes `prompt_cache_key`, replacing
// one already there.
std::expected<void, gateway::GatewayError> apply_cache_policy(const nlohmann::json& request, nlohmann::json& body,
                                                              model::WireFormat wire);

}  // namespace corvane::reasoning
