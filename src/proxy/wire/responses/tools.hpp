#pragma once
// The tools a Responses request declares (functions, custom tools, namespaces, hosted tools, and the tools that
// `additional_tools` and `tool_search_output` input items load) as chat function tools, with the client's own
// declarations kept beside them so a Responses upstream can be given them unchanged and calls can be named back.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::responses {

// Writes `tools` (the chat function tools), `x-responses-tools` (the declared tools) and
// `x-responses-loaded-tools` (those and the tools loaded by tool search) into `members`, or nothing when the
// request declares and loads no tools. On a refusal the map is to be discarded.
std::expected<void, std::string> responses_tools_to_canonical(const nlohmann::json& request, nlohmann::json& members);

}  // namespace corvane::proxy::wire::responses
