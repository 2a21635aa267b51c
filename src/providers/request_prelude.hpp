#pragma once
// The steps every request builder shares: what runs on the canonical request before a builder converts it, and
// what runs on a Responses-wire body after it.
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "model/content.hpp"
#include "model/wire_identity.hpp"
#include "providers/provider.hpp"
#include "schema/budget.hpp"

namespace corvane::providers {

// The request with its reasoning size checked before anything is copied, MCP tools converted, cache segments
// applied for `wire`, outbound reasoning and tool history prepared under `scope`, and its turns settled by the wire's
// content table (settle_turns; the user turns a turn left out puts side by side are joined on the chat wire).
GatewayResult<nlohmann::json> prepare_canonical_request(const nlohmann::json& request,
                                                        const gateway::ReplayScope& scope, model::WireFormat wire,
                                                        const model::ContentTable& table,
                                                        schema::RequestSchemaBudget& budget);
// The same on a request the caller is done with, prepared in place of a copy.
GatewayResult<nlohmann::json> prepare_canonical_request(nlohmann::json&& request, const gateway::ReplayScope& scope,
                                                        model::WireFormat wire, const model::ContentTable& table,
                                                        schema::RequestSchemaBudget& budget);

// A `stop` as the list the Anthropic and Gemini wires take: a text is a list of that one text, a list stays.
nlohmann::json stop_sequence_list(const nlohmann::json& stop);

// The function an entry of a chat `allowed_tools` choice names: its `function.name`, else its own `name` (the flat
// form), when that is a non-empty text; null when it names none.
const std::string* allowed_tool_name(const nlohmann::json& entry);

// `max_tokens`, else `max_completion_tokens`, of the request as the body's `max_output_tokens`.
void copy_max_output_tokens(const nlohmann::json& request, nlohmann::json& body);

// A Responses-wire body made stateless, its native tool history read, its tool schemas normalised, and the
// request's structured output and cache policy applied.
GatewayResult<void> finish_responses_body(nlohmann::json& body, const nlohmann::json& request,
                                                   const gateway::ReplayScope& scope,
                                                   schema::RequestSchemaBudget& budget);

}  // namespace corvane::providers
