#pragma once
// Calls of the Responses wire as they travel through canonical tool calls.
#include <expected>
#include <string>
#include <string_view>

namespace corvane::providers {

// A custom tool call travels as the arguments text {"input":T}; this gives T back. Read under the stream budget.
// Errors: "custom tool arguments must be valid JSON" (not JSON or over the budget), "custom tool arguments must
// contain only input" (not an object of exactly one member), "custom tool input must be a string".
std::expected<std::string, std::string> custom_tool_input(std::string_view arguments);

}  // namespace corvane::providers
