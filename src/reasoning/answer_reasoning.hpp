#pragma once
// The reasoning of a whole upstream answer, carried onto the canonical answer every parser has made of it.
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "streaming/retention.hpp"

namespace corvane::reasoning {

// Puts the reasoning found in `upstream` (the answer as received) on the message of `answer` as blocks stamped
// with `scope`, charging `budget`. For now the answer is left as it is.
std::expected<void, gateway::GatewayError> normalize_response_reasoning(const gateway::ReplayScope& scope,
                                                                        const nlohmann::json& upstream,
                                                                        nlohmann::json& answer,
                                                                        streaming::MetadataBudget& budget);

}  // namespace corvane::reasoning
