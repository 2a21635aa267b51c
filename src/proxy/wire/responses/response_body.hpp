#pragma once
// The Responses response object for a finished canonical answer. Ids are derived from the answer's own id, so the
// same answer always yields the same response and item ids, whole or streamed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/native_answer.hpp"
#include "model/responses_items.hpp"
#include "proxy/wire/plain_answer.hpp"

namespace corvane::proxy::wire::responses {

// `answer` is a chat answer object (`id`, `created_at`, `model`, `message`), `usage` the canonical usage object.
// Items: the message (text and refusal parts), reasoning items that carry a summary, data or signature, and one
// function call per tool call, reordered after `message.responses_output` when the upstream gave one. Never fails.
model::Response responses_response_body(const nlohmann::json& answer, const nlohmann::json& usage,
                                        std::string_view finish_reason);
// The same with `digest`, responses_answer_digest of the answer, given: a stream draws it once for its opening and
// its closing response.
model::Response responses_response_body(const nlohmann::json& answer, const nlohmann::json& usage,
                                        std::string_view finish_reason, std::string_view digest);

// responses_response_body for the answer's own `usage` normalised (every counter that is no non-negative integer
// read as 0), its `usage` also holding those counters a client is shown as `x-corvane-usage`, as
// render_native_answer shows them: the usage is read in place instead of normalised in a copy.
model::Response responses_shown_response_body(const nlohmann::json& answer, std::string_view finish_reason,
                                              std::string_view digest);

// The digest the response and item ids of `answer` are made of: SHA-256 of its `id` written as JSON.
std::string responses_answer_digest(const nlohmann::json& answer);

// The `incomplete_details.reason` of an answer that ended for `finish_reason`: "max_output_tokens" for "length",
// "content_filter" for itself; empty for an answer that completed.
std::string_view responses_incomplete_reason(std::string_view finish_reason);
// The same for the answer whose `id` is `id`.
std::string responses_id_digest(const nlohmann::json& id);

// What responses_response_body gives for `answer` while nothing of it is out yet (no text, reasoning or calls), as
// a stream opens: `status` "in_progress" and `usage` null, without building the usage that is then set aside.
model::Response responses_opening_response(const nlohmann::json& answer);
model::Response responses_opening_response(const nlohmann::json& answer, std::string_view digest);
// The same for the answer whose `created_at` and `model` are these.
model::Response responses_opening_response(const nlohmann::json& created_at, const nlohmann::json& model,
                                           std::string_view digest);

// The compact text of responses_opening_response(answer, digest) shaped with `carrier` (apply_responses_controls),
// as model::append_response_json writes it, appended to `out` without building the response.
void append_opening_response(std::string& out, const nlohmann::json& answer, std::string_view digest,
                             const nlohmann::json& carrier);
void append_opening_response(std::string& out, const nlohmann::json& created_at, const nlohmann::json& model,
                             std::string_view digest, const nlohmann::json& carrier);

// Whether `message` is plain: no tool calls, reasoning or upstream output order. The response of a plain answer
// holds at most its message item, and shaping it to the request only sets its `metadata`.
bool plain_responses_answer(const nlohmann::json& message);

// The compact text of the response responses_response_body builds for a plain answer, shaped with `carrier`
// (apply_responses_controls), its usage given its `x-corvane-usage` and the answer's `x-corvane-served-model`, as
// render_native_answer writes it: appended to `out` without building the response. `usage` is the normalised
// usage (normalized_answer_usage).
void append_plain_response(std::string& out, const nlohmann::json& answer, const nlohmann::json& usage,
                           std::string_view finish_reason, const nlohmann::json& carrier);

// Where append_plain_response put the message item, its first content part and that part's text (a JSON string):
// offsets into the text it appended to; all zero when the response has no message item.
struct PlainResponseSpans {
  std::size_t item_begin = 0, item_end = 0;
  std::size_t part_begin = 0, part_end = 0;
  std::size_t text_begin = 0, text_end = 0;
};

// The same with `digest`, responses_answer_digest of the answer, given, telling where the message item stands.
void append_plain_response(std::string& out, const nlohmann::json& answer, const nlohmann::json& usage,
                           std::string_view finish_reason, const nlohmann::json& carrier, std::string_view digest,
                           PlainResponseSpans& spans);

// The usage a plain response shows: its cost members as values (a null pointer: null) and the counters of the
// normalised usage.
struct PlainUsage {
  const nlohmann::json* cost_source = nullptr;
  const nlohmann::json* cost_usd = nullptr;
  std::uint64_t uncached = 0, cache_read = 0, cache_write = 0, output = 0, reasoning = 0, total = 0;
};

// What the canonical usage object `usage` shows (its counters normalised).
PlainUsage plain_usage_of(const nlohmann::json& usage);

// What a plain response takes from its answer besides the text and the usage: its `created_at`, `model`, message
// `refusal` and `x-corvane-served-model` (null pointers: null, no refusal, no served model).
struct PlainHead {
  const nlohmann::json* created_at = nullptr;
  const nlohmann::json* model = nullptr;
  const std::string* refusal = nullptr;
  const nlohmann::json* served = nullptr;
};
PlainHead plain_head_of(const nlohmann::json& answer);

// append_plain_response for the answer `head` tells of, its message content the text `content` and its usage
// the one `usage` shows.
void append_plain_response(std::string& out, const PlainHead& head, std::string_view content, const PlainUsage& usage,
                           std::string_view finish_reason, const nlohmann::json& carrier, std::string_view digest,
                           PlainResponseSpans& spans);

// The same text for the typed answer the handler's text is written from (model::write_chat_response_json), without
// writing or reading that text, and its served model. Nothing when the answer is not plain, its content is parts
// (an array or object), or a text in it is not UTF-8 (the writer would mend it): the general path answers then.
std::optional<PlainAnswerText> plain_response_text(const model::ChatResponse& answer, const nlohmann::json& carrier);

}  // namespace corvane::proxy::wire::responses
