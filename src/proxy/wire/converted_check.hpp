#pragma once
// The last look at a converted request before the chat handler reads it: what the client's dialect let through but
// the native request cannot hold is the client's fault, answered in its own format rather than as a handler fault.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/wire/native_wire.hpp"

namespace corvane::proxy::wire {

inline constexpr std::string_view kFallbackNotModelList = "fallback must be a list of model strings";
inline constexpr std::string_view kToolCallIdNotText = "tool message tool_call_id must be a string";
inline constexpr std::string_view kToolUseIdNotText = "tool_result tool_use_id must be a string";
inline constexpr std::string_view kStopNotTexts = "stop must be a string, an array of strings or null";
inline constexpr std::string_view kStopSequencesNotTexts = "stop_sequences must be a string, an array of strings or null";
inline constexpr std::string_view kStopSequencesNotTextsGemini = "stopSequences must be a string, an array of strings or null";

struct ConvertedFault {
  std::uint16_t status = 400;
  std::string_view text;
};

// Why the chat handler would refuse `converted` (a `fallback` that is no list of strings, stop sequences that are no
// text or list of texts, a tool message whose `tool_call_id` is no string, nesting deeper than its reader allows), or
// nothing. `wire` names the client's member
// in the text.
std::optional<ConvertedFault> converted_request_fault(const nlohmann::json& converted, NativeWire wire);

}  // namespace corvane::proxy::wire
