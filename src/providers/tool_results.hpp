#pragma once
// A tool result's content for upstreams that take it as text only. The canonical content is a text or a list of
// parts: text parts ("text", or "input_text" as a Responses client writes them), images in any client's shape,
// and whatever else a client sent.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "providers/provider.hpp"

namespace corvane::providers {

// The text itself, or the texts of the list's text parts (model::part_text) joined with line feeds; any other
// content gives nothing.
std::string tool_result_text(const nlohmann::json& content);

// The parts an upstream's tool results take besides text: none, images, or everything a client wrote but a Gemini
// client's file (named by a URI only that wire reads).
enum class ToolResultParts { text, text_and_images, all_but_file_uris };

// Refuses a request whose tool results hold a part the upstream does not take: 400 "invalid tool history: tool
// result content other than text [and images] is unsupported by this provider: {type}" (unsupported_tool_result_part),
// or "... tool result file parts are unsupported by this provider".
GatewayResult<void> refuse_tool_result_parts(const nlohmann::json& messages, ToolResultParts taken);
// The same for one tool message.
GatewayResult<void> refuse_tool_result_message_parts(const nlohmann::json& message, ToolResultParts taken);

// 400 "invalid tool history: {reason}: {type}", the part's `type` as the client wrote it, as JSON (null when it has
// none).
gateway::GatewayError unsupported_tool_result_part(std::string_view reason, const nlohmann::json& part);

// Refuses a request whose tool results hold anything but text, for an upstream whose tool results are text only:
// 400 "invalid tool history: tool result content other than text is unsupported by this provider: {type}".
GatewayResult<void> refuse_non_text_tool_results(const nlohmann::json& messages);

}  // namespace corvane::providers
