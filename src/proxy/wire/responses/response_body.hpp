#pragma once
// The Responses response object for a finished canonical answer. Ids are derived from the answer's own id, so the
// same answer always yields the same response and item ids, whole or streamed.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/responses_items.hpp"

namespace corvane::proxy::wire::responses {

// `answer` is a chat answer object (`id`, `created_at`, `model`, `message`), `usage` the canonical usage object.
// Items: the message (text and refusal parts), reasoning items that carry a summary, data or signature, and one
// function call per tool call, reordered after `message.responses_output` when the upstream gave one. Never fails.
model::Response responses_response_body(const nlohmann::json& answer, const nlohmann::json& usage,
                                        std::string_view finish_reason);

// Whether `message` is plain: no tool calls, reasoning or upstream output order. The response of a plain answer
// holds at most its message item, and shaping it to the request only sets its `metadata`.
bool plain_responses_answer(const nlohmann::json& message);

// The compact text of the response responses_response_body builds for a plain answer, shaped with `carrier`
// (apply_responses_controls), with `shown_usage` as its usage's `x-corvane-usage` and, when given, `served` as its
// `x-corvane-served-model`, appended to `out` without building the response.
void append_plain_response(std::string& out, const nlohmann::json& answer, const nlohmann::json& usage,
                           std::string_view finish_reason, nlohmann::json carrier, const nlohmann::json& shown_usage,
                           const nlohmann::json* served);

}  // namespace corvane::proxy::wire::responses
