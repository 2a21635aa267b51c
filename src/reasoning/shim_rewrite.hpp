#pragma once
// The request that actually goes to the provider adapter under an output contract: emulated features are taken
// out of the canonical request and replaced by an instruction (in the first system message or in a forced tool's
// description) or by a forced answer tool; under tool emulation the tool history becomes plain messages.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "reasoning/output_contract.hpp"

namespace corvane::reasoning {

// A fresh copy of the contract's request, rewritten for the upstream. Fails with 400 "messages must be an array",
// "system content must be text or blocks" or the tool-history error of the request's messages.
std::expected<nlohmann::json, gateway::GatewayError> rewrite_request_for_shim(const OutputContract& contract);

// The same, but a contract that asks for nothing of the answer (contract_is_active is false) gives up its request
// instead of copying it: such a contract never reads its request again.
std::expected<nlohmann::json, gateway::GatewayError> take_request_for_shim(OutputContract& contract);

// The rewritten request plus one "user" message that asks for the answer again, listing `errors`. A request whose
// `messages` is not an array fails with 400 "messages must be an array".
std::expected<nlohmann::json, gateway::GatewayError> shim_request_for_attempt(const OutputContract& contract,
                                                                              const std::vector<std::string>& errors);

// Removes the reasoning controls of every dialect from `request`, top level and extension objects (`x-cache` is
// left alone).
void strip_reasoning_controls(nlohmann::json& request);

// One {name, parameters, description} object per contract tool, in name order; the description comes from the
// declared tool of that name, null when it has none.
nlohmann::json tool_listing(const OutputContract& contract);

// Chat-completions calls as the prompt shows them: {id, name, arguments}, arguments read from their JSON text
// (null when it does not read).
nlohmann::json tool_calls_for_prompt(const nlohmann::json& calls);

}  // namespace corvane::reasoning
