#pragma once
// Tool schemas of a request on their way upstream: tools in the MCP shape become function tools, and the tool
// schemas of a built body are made fit for the target's strict mode.
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "schema/budget.hpp"

namespace corvane::schema {

// A copy of the request whose tools with an `inputSchema` are rewritten as {"type":"function","function":{name,
// description (else the title), parameters}} plus their `cache_control`; other tools stay as they are. The
// schemas are carried over as given for now.
std::expected<nlohmann::json, gateway::GatewayError> convert_mcp_tools(const nlohmann::json& request,
                                                                       RequestSchemaBudget& budget);

// Normalises the tool schemas of a built body (with `responses_input`, also those inside Responses input items).
// Schemas are left as they are for now.
std::expected<void, gateway::GatewayError> normalize_request_tool_schemas(bool responses_input, nlohmann::json& body,
                                                                          RequestSchemaBudget& budget);

}  // namespace corvane::schema
