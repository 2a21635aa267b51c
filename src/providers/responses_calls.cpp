/*
 * Unwraps a custom tool call's text from its JSON arguments, testing the shape before the member's
 * type.
 */
#include "providers/responses_calls.hpp"

#include "json/bounded.hpp"

namespace corvane::providers {

std::expected<std::string, std::string> custom_tool_input(std::string_view arguments) {
  const auto value = json::json_from_str_bounded(arguments, json::STREAM_JSON_BUDGET);
  if (!value) return std::unexpected("custom tool arguments must be valid JSON");
  // {"input":"a","x":1} stops here, while {"x":"a"} passes and fails at the lookup below.
  if (!value->is_object() || value->size() != 1) return std::unexpected("custom tool arguments must contain only input");
  const auto input = value->find("input");
  if (input == value->end() || !input->is_string()) return std::unexpected("custom tool input must be a string");
  return input->get<std::string>();
}

}  // namespace corvane::providers
