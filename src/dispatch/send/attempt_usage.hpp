#pragma once
// The usage that an attempt reports to its policy is priced for the attempt's provider and model.
#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"

namespace corvane::dispatch::send {

// Prices one usage object in place (moved through a {"usage": ...} wrapper, as attach_cost expects).
void attach_usage_cost(const gateway::ReplayScope& target, nlohmann::json& usage);

}  // namespace corvane::dispatch::send
