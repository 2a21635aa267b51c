#pragma once
// In-place operations on canonical message lists that run after reasoning has been filtered for a target. Each
// keeps the order of what it keeps.
#include <cstddef>

#include <nlohmann/json.hpp>

namespace corvane::reasoning {

// Removes every "assistant" message whose `content` is absent or null and which has neither a `reasoning` array
// nor a `tool_calls` array: an assistant turn left with nothing once its reasoning was filtered out. A value that
// is no array is left alone.
void drop_empty_assistant_messages(nlohmann::json& messages);

// Appends before - after copies of "incompatible_target" to `reasons` (an array), one per reasoning block the
// target would not take; nothing when after is not smaller.
void push_incompatible_target(nlohmann::json& reasons, std::size_t before, std::size_t after);

}  // namespace corvane::reasoning
