#pragma once
// The rules every tool-call history must keep before it goes upstream: each call has an id and a function name, its
// arguments are one complete JSON value, each call is answered by one result before the next assistant turn, no
// result comes without an open call, no id is open twice and an owned id is never used for a second call.
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "gateway/gateway_error.hpp"
#include "model/wire_identity.hpp"

namespace corvane::streaming::toolcall {

// Exactly one JSON value, whitespace around it allowed, read under the upstream answer budget (502 "invalid
// upstream tool call: ...") or the request budget (400 "invalid tool history: ..."). Reasons: "arguments are not
// complete JSON", "tool arguments exceed JSON complexity limit".
std::expected<void, gateway::GatewayError> check_tool_arguments_json(std::string_view text, bool upstream_side);

// Walks canonical chat messages in order; the first broken rule is the error (400 "invalid tool history: ...").
std::expected<void, gateway::GatewayError> validate_chat_tool_history(std::span<const nlohmann::json> messages);

// The request's "messages" (passes when it is not an array). For a Responses target of a Responses client
// ("x-responses-controls" present), consecutive assistant messages are validated as one turn holding all their calls,
// since that wire issues each call as an item of its own.
std::expected<void, gateway::GatewayError> validate_request_tool_history(const nlohmann::json& request,
                                                                         model::WireFormat target);

}  // namespace corvane::streaming::toolcall
