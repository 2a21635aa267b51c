#pragma once
// A message's reasoning as plain text, for readers that show it rather than carry it (the interactive chat, the
// native answer's top-level `reasoning`, the native stream's reasoning events).
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::reasoning {

// The text of each element of the message's "reasoning" array in order (streaming::reasoning_delta_text), joined
// without a separator; empty when the member is no array or nothing carries text. Never fails.
std::string reasoning_text(const nlohmann::json& message);

}  // namespace corvane::reasoning
