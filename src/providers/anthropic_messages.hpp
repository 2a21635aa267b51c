#pragma once
// Canonical chat messages in the shape of the Anthropic Messages API: the system prompt gathered from the system and
// developer messages, and each other message with content blocks, tool-use blocks from its calls, a tool-result
// block for a tool message, and thinking blocks from carried reasoning. Pure functions over JSON; none fails.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/content.hpp"

namespace corvane::providers {

struct AnthropicSystemSplit {
  // A text, an array of content blocks, or nothing.
  std::optional<nlohmann::json> system;
  // The remaining messages in their order, still canonical.
  std::vector<nlohmann::json> conversation;
};

// Walks `messages` (an array; anything else holds no messages). All-string system contents join with a blank line;
// once one is an array the prompt becomes blocks in message order. With `keep_late_system` a system message that
// follows any conversation message stays in place with role "system".
AnthropicSystemSplit anthropic_split_system(const nlohmann::json& messages, bool keep_late_system);

// One canonical message as one Anthropic message of `role` and `content` (and a message-level `cache_control`);
// every other member is left out.
nlohmann::json anthropic_convert_message(nlohmann::json message);

// The conversation as Anthropic messages, each converted as above, in order; the tool results that follow one
// another go in one user message, in their order, and a plain user message right after them joins it after the
// results (the wire wants every result of an assistant turn in the next message). Other neighbours stay apart.
nlohmann::json anthropic_convert_conversation(std::vector<nlohmann::json> conversation);

// Whether converted messages end inside an assistant turn's tool loop (its tool uses answered by the results that
// end the conversation, over any number of steps) whose first message does not start with a thinking block.
bool anthropic_open_tool_loop_without_thinking(const nlohmann::json& messages);

// Image parts as Anthropic image blocks, "input_text" parts as "text", the other parts by kAnthropicContent's row for
// the turn (a user turn's for the first form); a value that is no array is kept.
nlohmann::json anthropic_content_blocks(const nlohmann::json& content);
nlohmann::json anthropic_content_blocks(nlohmann::json content, const model::FateRow& row);

// What the Anthropic wire does with each kind of content part.
extern const model::ContentTable kAnthropicContent;

}  // namespace corvane::providers
