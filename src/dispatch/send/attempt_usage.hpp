#pragma once
// The usage that an attempt reports to its policy: the provider's usage object read into chat-style members and
// priced. Only what the attempt report needs: the dialect's counts and the cache members, and the cost members.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "model/wire_identity.hpp"

namespace corvane::dispatch::send {

struct CanonicalUsage {
  nlohmann::json usage;  // a copy of the provider's object with the chat-style members set
  bool from_answer = true;
  bool counts_present = false;  // the dialect's input and output counts were both there
  bool all_zero = false;
};

// Nothing when `usage` is not an object.
std::optional<CanonicalUsage> canonical_usage(model::WireFormat wire, const nlohmann::json& usage, bool from_answer);

// "usageMetadata" for google-generate-content, else "usage"; nothing when the member is absent or not an object.
std::optional<CanonicalUsage> usage_from_response(const gateway::ReplayScope& target, const nlohmann::json& answer);

// Sets "cost_usd" (number or null) and "cost_source" in `answer["usage"]` when that is an object: the provider's
// own "cost" when it is a valid charge, else the catalogue's prices, raised to "provider_cost_floor_usd".
void attach_cost(std::string_view provider, std::string_view model, nlohmann::json& answer);

// Prices one usage object in place (moved through a {"usage": ...} wrapper, as attach_cost expects).
void attach_usage_cost(const gateway::ReplayScope& target, nlohmann::json& usage);

}  // namespace corvane::dispatch::send
