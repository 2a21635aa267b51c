#pragma once
// A Responses request's `instructions` and `input` items as the message list of the chat form. What a chat
// message cannot say rides along in extra members: the client's reasoning item (`x-responses-reasoning`), its
// tool-output list (`x-responses-output`), its hosted-tool item (`x-responses-item`) and the message `phase`.
// Pure functions of the request; the first refusal ends the conversion with its text.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::responses {

// The chat messages (a JSON array) of `request`: the instructions as a system message, then one message per
// item, consecutive tool calls gathered into one assistant message.
std::expected<nlohmann::json, std::string> responses_input_to_messages(const nlohmann::json& request);

// Message content: text unchanged; a list of input_text, output_text and input_image parts as chat text and
// image_url parts.
std::expected<nlohmann::json, std::string> responses_content_to_canonical(const nlohmann::json& content);

// Appends one assistant message holding the pending calls (content null) to `messages` when there are any, and
// empties `pending`.
void flush_pending_tool_calls(std::vector<nlohmann::json>& pending, nlohmann::json& messages);

}  // namespace corvane::proxy::wire::responses
