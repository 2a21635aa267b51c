#pragma once
// One canonical chat request as the single call of the Anthropic Messages API: a POST to the base URL + "/messages"
// with the account key, the API version and the beta list as headers, and the Messages body. The Claude model rules
// (1M context, prefill, adaptive thinking, tool choice) live here too.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/upstream_request.hpp"
#include "providers/anthropic.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// Builds the call for `model` (the upstream id; the request's own `model` is not read). The request is only read;
// the first failing step is the error, the errors of the shared hooks unchanged.
GatewayResult<gateway::UpstreamRequest> anthropic_build_request(const AnthropicProvider& provider,
                                                                std::string_view model,
                                                                const nlohmann::json& request);

// An Anthropic tool is copied; a chat function tool is rewritten; anything else gives nothing.
std::optional<nlohmann::json> anthropic_tool_definition(const nlohmann::json& tool);
// The Anthropic form of a chat or Anthropic tool choice; nothing for a value of unknown shape.
std::optional<nlohmann::json> anthropic_tool_choice(const nlohmann::json& choice);

// Models that take the 1M-context beta.
bool claude_1m_context_family(std::string_view model);
// Models whose conversation may not end with an assistant turn.
bool claude_no_prefill(std::string_view model);
// Models that take only adaptive thinking and no sampling members.
bool claude_adaptive_only(std::string_view model);
// Models that take only auto or none tool choice and keep late system messages in place.
bool claude_restricted_tool_choice(std::string_view model);

}  // namespace corvane::providers
