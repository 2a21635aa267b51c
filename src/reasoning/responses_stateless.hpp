#pragma once
// The gateway never lets a Responses upstream keep conversation state: every turn carries its whole history, and
// the encrypted reasoning comes back so that it can be replayed.
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"

namespace corvane::reasoning {

// `store` false, no `previous_response_id` or `conversation`, and "reasoning.encrypted_content" in `include`
// (created when absent). 400 "include must be an array" when `include` is something else.
std::expected<void, gateway::GatewayError> make_responses_stateless(nlohmann::json& body);

}  // namespace corvane::reasoning
