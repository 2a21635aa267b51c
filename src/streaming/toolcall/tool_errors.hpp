#pragma once
// The two forms of a tool-call error: a client's history we refuse (400) and an upstream's call we refuse (502).
#include <string_view>

#include "gateway/gateway_error.hpp"

namespace corvane::streaming::toolcall {

// 400 "invalid tool history: " + reason.
gateway::GatewayError tool_history_error(std::string_view reason);
// 502 "invalid upstream tool call: " + reason.
gateway::GatewayError upstream_tool_call_error(std::string_view reason);
// 500 "random id generator unavailable": no owned id or answer scope could be drawn.
gateway::GatewayError id_generator_error();

}  // namespace corvane::streaming::toolcall
