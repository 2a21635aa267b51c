#pragma once
// The `input` list of an OpenAI Responses request, built from canonical messages. It restores what the client's
// Responses wire and the replay store left in hidden members: input items as first received, tool outputs, call
// identities and reasoning payloads.
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "model/content.hpp"

namespace corvane::providers {

// One or more items per message, in message order (a `messages` that is no array gives none). Fails only on a
// custom tool call whose arguments do not hold exactly one text `input`: 400 "invalid tool history: {reason}".
std::expected<nlohmann::json, gateway::GatewayError> openai_input_items(const nlohmann::json& messages);

// The Responses reasoning items for an assistant message's `reasoning` list (none when it is no array). Blocks
// that do not read, or carry none of payload, item id and data, give nothing.
nlohmann::json reasoning_items(const nlohmann::json& reasoning);

enum class CacheHints { strip, keep };

// A canonical message as a Responses message item: only its `type`, `role`, `content`, `id` and `status` (and a
// message-level `cache_control`), a content list with its image parts as "input_image" and its text parts as
// "input_text" ("output_text" for an assistant); the cache hints removed at every depth or kept where they are.
// A value that is no object is copied.
// The content list goes by `table` first.
nlohmann::json responses_message_copy(const nlohmann::json& message, bool assistant, CacheHints hints,
                                      const model::ContentTable& table);
nlohmann::json responses_message_copy(const nlohmann::json& message, bool assistant, CacheHints hints);

// What the Responses wire does with each kind of content part.
extern const model::ContentTable kResponsesContent;

// Whether an assistant message's `content` says anything: present, not null, not the empty text or list.
bool assistant_has_content(const nlohmann::json& message);

// Removes every `cache_control` member, at any depth.
void strip_cache_control(nlohmann::json& value);

}  // namespace corvane::providers
