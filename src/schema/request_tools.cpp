/*
 * Rewrites MCP-shaped tools as function tools on a copy of the request, so the caller's body is
 * left alone. A body that is no object or has no tools array is returned as it came.
 */
#include "schema/request_tools.hpp"

#include <utility>

namespace corvane::schema {
namespace {

using Json = nlohmann::json;

Json function_tool(const Json& tool) {
  Json function = Json::object();
  const auto name = tool.find("name");
  function["name"] = name != tool.end() ? *name : Json(nullptr);
  // The const lookup requires the key to exist, which convert_mcp_tools checks before it calls.
  function["parameters"] = tool["inputSchema"];
  // A description that is present wins even when it is null or empty; the title serves only when
  // the key is missing.
  if (const auto description = tool.find("description"); description != tool.end()) {
    function["description"] = *description;
  } else if (const auto title = tool.find("title"); title != tool.end()) {
    function["description"] = *title;
  }
  Json converted = Json{{"type", "function"}, {"function", std::move(function)}};
  if (const auto cache = tool.find("cache_control"); cache != tool.end()) converted["cache_control"] = *cache;
  return converted;
}

}  // namespace

std::expected<Json, gateway::GatewayError> convert_mcp_tools(const Json& request, RequestSchemaBudget& budget) {
  if (auto charged = charge_request_schemas(budget, request); !charged) return std::unexpected(charged.error());
  Json copy = request;
  if (!copy.is_object()) return copy;
  const auto tools = copy.find("tools");
  if (tools == copy.end() || !tools->is_array()) return copy;
  for (Json& tool : *tools) {
    if (tool.is_object() && tool.contains("inputSchema")) tool = function_tool(tool);
  }
  return copy;
}

std::expected<void, gateway::GatewayError> normalize_request_tool_schemas(bool, Json&, RequestSchemaBudget&) {
  return {};
}

}  // namespace corvane::schema
