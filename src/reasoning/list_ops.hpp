#pragma once
// Small in-place operations on canonical message lists that the Responses-dialect request builders and the
// Responses replay share. Each keeps the order of what it keeps.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::reasoning {

// Whether a message is an assistant turn with nothing to say: `content` null, absent or an empty list (which the
// upstreams refuse as they refuse no content), and neither `reasoning` nor `tool_calls` an array. An empty text,
// an empty call list or an empty reasoning list still says something.
bool assistant_says_nothing(const nlohmann::json& message);

// Removes every assistant message with nothing to say (assistant_says_nothing).
void drop_empty_assistant_messages(nlohmann::json& messages);

// Appends one "incompatible_target" per reasoning block a message lost to the target filter.
void push_incompatible_target(nlohmann::json& reasons, std::size_t before, std::size_t after);

// Removes the "system" and "developer" messages (exact role) and appends their texts: a text content whole, a
// list content the `text` of each part that has one.
void take_system_instructions(nlohmann::json& messages, std::vector<std::string>& texts);

}  // namespace corvane::reasoning
