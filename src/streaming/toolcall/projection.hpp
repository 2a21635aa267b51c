#pragma once
// A whole upstream answer's tool calls, made the gateway's own: each canonical call gets an owned id and the
// upstream identity it came from in "wire_ids", is checked, and has a Gemini signature that came inside an
// OpenAI-compatible answer moved into "thought_signature". Choices that stopped with calls end in "tool_calls".
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "streaming/retention.hpp"

namespace corvane::streaming::toolcall {

// `canonical` is changed in place; after an error it may be partly changed and is to be dropped. Errors are 502
// "invalid upstream tool call: ...", the owned-call errors, or the derived-metadata limit of `budget`.
std::expected<void, gateway::GatewayError> project_upstream_tool_calls(const gateway::ReplayScope& serving,
                                                                       const nlohmann::json& upstream,
                                                                       nlohmann::json& canonical,
                                                                       MetadataBudget& budget);

// Removes "extra_content"."google"."thought_signature" from a canonical call and returns it, then drops
// "google" and "extra_content" when they are left empty objects.
std::optional<nlohmann::json> gemini_thought_signature(nlohmann::json& call);

// Sets "provider" and "wire" of every "wire_ids" entry of the calls under "choices"[]."message"/"delta" to the
// serving scope's. Anything not of the expected shape is passed over.
void stamp_wire_ids(nlohmann::json& value, const gateway::ReplayScope& serving);

}  // namespace corvane::streaming::toolcall
