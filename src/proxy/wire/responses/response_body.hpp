#pragma once
// The Responses response object for a finished canonical answer. Ids are derived from the answer's own id, so the
// same answer always yields the same response and item ids, whole or streamed.
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/responses_items.hpp"

namespace corvane::proxy::wire::responses {

// `answer` is a chat answer object (`id`, `created_at`, `model`, `message`), `usage` the canonical usage object.
// Items: the message (text and refusal parts), reasoning items that carry a summary, data or signature, and one
// function call per tool call, reordered after `message.responses_output` when the upstream gave one. Never fails.
model::Response responses_response_body(const nlohmann::json& answer, const nlohmann::json& usage,
                                        std::string_view finish_reason);

}  // namespace corvane::proxy::wire::responses
