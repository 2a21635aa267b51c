#pragma once
// What the Anthropic Messages API sends back, in the canonical chat form: a whole answer as one "chat.completion",
// each stream payload as at most one "chat.completion.chunk" text, with reasoning and tool-call identities added by
// the shared passes. Stateless: the stream translation keeps everything a stream needs between payloads.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "providers/anthropic.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// The canonical answer for `model` (the upstream id, not the body's own). An `error` member is a 400 with its
// message (else "unknown error"); a missing or unsupported stop reason is a 502 "Anthropic response has no
// supported terminal stop reason"; then the errors of the reasoning pass and the tool-call projection, both run
// under the provider's own scope (key and base).
GatewayResult<nlohmann::json> anthropic_parse_response(const AnthropicProvider& provider, std::string_view model,
                                                       const nlohmann::json& answer);

// One server-sent-event payload: the start, text-delta and closing chunks, with the reasoning the payload carries;
// nothing for every other event and for a blank payload. Over the stream budget is the Stream error "upstream JSON
// exceeds complexity limit"; other text that is no JSON is the Json error.
GatewayResult<std::optional<std::string>> anthropic_parse_stream_event(const AnthropicProvider& provider,
                                                                       std::string_view model,
                                                                       std::string_view payload);
// The chunk of a text delta event (nearly every event of a stream) as the value its text reads as, without
// writing the text; nothing for every other event.
std::optional<nlohmann::json> anthropic_text_delta_chunk(std::string_view model, const nlohmann::json& event);
// The same for an event already read: what the payload parser gives for text that reads as `event`.
GatewayResult<std::optional<std::string>> anthropic_parse_stream_value(const AnthropicProvider& provider,
                                                                       std::string_view model,
                                                                       const nlohmann::json& event);
// The chunks anthropic_stream_chunk makes of a message_start event whose message has the non-empty `id` and the
// usage object `usage`, and of a message_delta event whose stop reason is the text `stop_reason` and whose usage
// (as the stream's usage merge leaves it) is `usage`, no object when the stream carried none so far (the closing
// chunk then carries no usage); neither event carries reasoning.
nlohmann::json anthropic_opening_chunk(std::string_view model, std::string_view id, const nlohmann::json& usage);
nlohmann::json anthropic_closing_chunk(std::string_view model, std::string_view stop_reason,
                                       const nlohmann::json& usage);
// The same chunk as the value its text reads as, unwritten.
GatewayResult<std::optional<nlohmann::json>> anthropic_stream_chunk(const AnthropicProvider& provider,
                                                                    std::string_view model,
                                                                    const nlohmann::json& event);

// An Anthropic usage object as chat usage: prompt (uncached input), completion and total (input, output and both
// cache counts) tokens, the cache members that are not zero, and the three resolved cache counts. Counts that are
// absent or not unsigned integers read as 0; a value that is not an object gives all zeros. Never fails.
nlohmann::json anthropic_chat_usage(const nlohmann::json& usage);

// The finish reason a stream carries for a stop reason: the chat words for "end_turn", "stop_sequence",
// "pause_turn", "tool_use", "max_tokens" and "model_context_window_exceeded", "content_filter" for a refusal, any
// other text unchanged (then the result views `stop_reason`). The sequence an answer stopped on goes beside it, as
// the choice's `stop_sequence`; a paused turn as the choice's `pause_turn` true, an answer cut off by the context
// window as its `context_window_exceeded` true.
std::string_view anthropic_finish_reason(std::string_view stop_reason);

}  // namespace corvane::providers
