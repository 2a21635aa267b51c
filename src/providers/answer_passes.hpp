#pragma once
// What every adapter does to a whole answer after converting it to the canonical form: carry its reasoning over,
// then give its tool calls their wire identity, both charging one fresh per-answer metadata budget.
#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// `upstream` is the answer as received, `answer` its canonical form; the first failing pass is the error.
GatewayResult<nlohmann::json> finish_canonical_answer(const gateway::ReplayScope& scope,
                                                      const nlohmann::json& upstream, nlohmann::json answer);

}  // namespace corvane::providers
