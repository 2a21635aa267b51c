#pragma once
// The last look at a tool-call history before a request leaves: read back out of the built upstream body, as the
// upstream will see it, checked against the dialect's own structural rules and then the common history rules. A
// history that the conversion into the dialect made inconsistent is refused here rather than by the upstream.
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"

namespace corvane::streaming::toolcall {

// Reads the body of `target`'s wire ("messages", "input" or "contents"; missing or not an array reads as empty)
// without changing it. Refusals are 400 "invalid tool history: …"; a Responses call item that cannot be read keeps
// its own 502 error. Every adapter's build_request calls it on the body it built.
std::expected<void, gateway::GatewayError> read_native_tool_history(const nlohmann::json& body,
                                                                   const gateway::ReplayScope& target);

}  // namespace corvane::streaming::toolcall
