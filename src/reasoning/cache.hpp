#pragma once
// The client's prompt-cache policy (`x-cache`) in the terms of each upstream: explicit breakpoints (`cache_control`
// with a lifetime) for Anthropic, a cache key for the Responses wire, nothing for the chat and Gemini wires.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gateway/gateway_error.hpp"
#include "model/shim_cache.hpp"
#include "model/wire_identity.hpp"

namespace corvane::reasoning {

// Anthropic refuses requests with more breakpoints than this.
inline constexpr std::size_t kMaxCacheBreakpoints = 4;

// No policy without an `x-cache` member; one that does not read (null included) fails with 400 "invalid x-cache:
// expected segments with message indices and static/session/turn stability".
std::expected<std::optional<model::CachePolicy>, gateway::GatewayError> read_cache_policy(
    const nlohmann::json& request);

// The request the builder goes on with. For Anthropic each segment marks the last block of its message ("static"
// one hour, "session" five minutes, "turn" nothing) without going over the breakpoint limit; an index past the
// messages fails with 400 "invalid x-cache: segment message index is out of range". Other wires get it unchanged.
std::expected<nlohmann::json, gateway::GatewayError> apply_cache_segments(nlohmann::json request,
                                                                          model::WireFormat wire);

// Removes `x-cache` from the body. Under a policy: for the Responses wire the policy's key becomes
// `prompt_cache_key`, replacing one already there; for Anthropic the breakpoints are limited and every one-hour
// breakpoint must come before any other, else 400 "invalid x-cache: 1h breakpoints must precede 5m breakpoints".
std::expected<void, gateway::GatewayError> apply_cache_policy(const nlohmann::json& request, nlohmann::json& body,
                                                              model::WireFormat wire);

// Some breakpoint of the body asks for the one-hour lifetime.
bool uses_one_hour_cache_ttl(const nlohmann::json& body);

// JSON Pointers of the objects carrying `cache_control`, in the order Anthropic reads them: tools, system blocks,
// then per message the message, its content blocks and its tool calls; the root last.
std::vector<std::string> cache_breakpoint_paths(const nlohmann::json& value);

// Drops `cache_control` from the first breakpoints (in the order above) until at most kMaxCacheBreakpoints remain.
void limit_cache_breakpoints(nlohmann::json& value);

}  // namespace corvane::reasoning
