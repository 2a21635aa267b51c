#pragma once
// What the Gemini generateContent calls send back, in the canonical chat forms: a whole answer as one
// "chat.completion", each streamed payload as at most one "chat.completion.chunk" text. Only the first candidate is
// read. Thought parts and signatures are left to the reasoning passes, call identities to the tool-call projection.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "providers/gemini.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// The whole answer, under the provider's scope for `model`. Fails with the answer's own error, 500 "no candidates
// in response: <body>", 502 "Gemini response has no supported terminal finish reason", or the error of the
// reasoning pass or the tool-call projection.
GatewayResult<nlohmann::json> gemini_parse_response(const GeminiProvider& provider, std::string_view model,
                                                    const nlohmann::json& answer);

// One stream payload: nothing, or one chunk text. Over the stream budget is the Stream error "upstream JSON
// exceeds complexity limit", other text that is not JSON the Json error, a payload with an `error` member its error.
GatewayResult<std::optional<std::string>> gemini_parse_stream_event(const GeminiProvider& provider,
                                                                    std::string_view model, std::string_view data);

// {prompt_tokens, completion_tokens} copied from the counts (0 when absent), total_tokens as
// usage::set_canonical_total gives it, with the cache members.
nlohmann::json gemini_chat_usage(const nlohmann::json& usage_metadata);

// The stream finish reason: "stop", "length" or "content_filter"; any other word is "stop".
std::string_view gemini_finish_reason(std::string_view finish_reason);

// The error of a body with an `error` member (any value, null included), else nothing. The status is `error.code`
// only when that is an integer from 400 to 599: another non-negative integer gives 502 (a code 200 must not read
// as success), and a code that is no such integer 400. The body is `error.message`, else "unknown error".
std::optional<gateway::GatewayError> gemini_error_from_body(const nlohmann::json& body);

}  // namespace corvane::providers
