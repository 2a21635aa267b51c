#pragma once
// Small in-place operations on canonical message lists that the Responses-dialect request builders and the
// Responses replay share. Each keeps the order of what it keeps.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::reasoning {

// Removes every assistant message with nothing to say (model::assistant_says_nothing, every part counted): the
// upstreams refuse an assistant turn of no content, an empty text or list, no calls, and an empty call list.
void drop_empty_assistant_messages(nlohmann::json& messages);

// Appends one "incompatible_target" per reasoning block a message lost to the target filter.
void push_incompatible_target(nlohmann::json& reasons, std::size_t before, std::size_t after);

// Removes the "system" and "developer" messages (exact role) and appends their texts: a text content whole, a
// list content the `text` of each part that has one.
void take_system_instructions(nlohmann::json& messages, std::vector<std::string>& texts);

}  // namespace corvane::reasoning
