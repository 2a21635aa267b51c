#pragma once
// What the OpenAI Responses API sends back, in the canonical chat form: its usage, whole answers and the stream
// events that carry answer text, refusals and the end of the answer. Reasoning and tool-call events are left to
// the reasoning pass and the stream translation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "providers/provider.hpp"
#include "usage/usage.hpp"

namespace corvane::providers {

// A Responses `usage` value as a chat-style usage object: prompt and completion counts (0 when absent), the total
// (usage::set_canonical_total), the cached count, the output details and their reasoning count, and the three
// cache members. Values are copied as they are; a usage that is not an object gives the zero counts. Never fails.
nlohmann::json openai_usage_to_chat(const nlohmann::json& usage);

// A Responses usage of the shape nearly every stream closes with: exactly its input, output and total counts, and
// optionally "input_tokens_details" holding only "cached_tokens" and "output_tokens_details" holding only
// "reasoning_tokens", every count unsigned as the reader reads it. Its two stream views are built directly from it.
struct PlainResponsesUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> cached;
  std::optional<std::uint64_t> reasoning;
};
// Nothing for any other value, which goes the general way.
std::optional<PlainResponsesUsage> plain_responses_usage(const nlohmann::json& usage);
// What the OpenAI provider puts on a stream's closing chunk for such a usage: openai_usage_to_chat's value, with its
// reasoning count always present.
nlohmann::json plain_stream_usage_to_chat(const PlainResponsesUsage& usage);
// What usage::canonical_usage makes of usage::convert_usage of such a usage on the Responses wire, for a streamed
// event.
usage::CanonicalUsage plain_stream_usage_canonical(const PlainResponsesUsage& usage);

// Appends the texts of a "message" output item's parts: a "refusal" part's `refusal` to `refusal`, then any
// part's text `text` to `content` (the first one makes it present, even when empty). No separator.
void collect_message_parts(const nlohmann::json& item, std::optional<std::string>& content, std::string& refusal);

// The finish reason of a Responses answer's terminal status ("completed" or "incomplete") for a message that was
// refused or holds calls; an incomplete answer is "content_filter" when its `incomplete_details.reason` says so,
// else "length". Null for any other status.
const char* terminal_finish_reason(const nlohmann::json& answer, bool refused, bool has_calls);

// The `output` array of a whole Responses answer. Fails with the answer's own error (400) or 500 "no output in
// response" when there is no `output` array.
GatewayResult<const nlohmann::json*> responses_answer_output(const nlohmann::json& answer);

// What a Responses answer's output items gave, before they become one chat choice.
struct ResponsesMessage {
  std::optional<std::string> content;
  std::string refusal;
  nlohmann::json calls = nlohmann::json::array();
  nlohmann::json hosted_output;  // null when the answer holds no hosted tool output
};

// The "chat.completion" of one Responses answer: one choice holding `message`, the answer's id and the finish
// reason of its terminal status, with `usage` already in chat form (none when the answer carried none). Fails with
// 502 "<provider_label> response has no supported terminal status".
GatewayResult<nlohmann::json> responses_message_completion(std::string_view model, const nlohmann::json& answer,
                                                           ResponsesMessage message,
                                                           std::optional<nlohmann::json> usage,
                                                           std::string_view provider_label);

// One whole Responses answer as a "chat.completion" with one choice, for `model`. Fails with the answer's own
// error (400), 500 "no output in response" for an answer without an `output` array, the error of a call item
// that is no usable call (502), or 502 "OpenAI response has no supported terminal status".
GatewayResult<nlohmann::json> openai_answer_to_chat(std::string_view model, const nlohmann::json& answer);

// One stream event's data as a chunk text: text and refusal deltas, and the closing chunk with the finish reason
// and usage of "response.completed" or "response.incomplete" ("length" for an answer cut short). Every other
// event, "[DONE]" and empty data give none. The data is trimmed of Unicode white space and read under the stream
// budget: over it is the Stream error "upstream JSON exceeds complexity limit", any other data that is not JSON
// the Json error.
GatewayResult<std::optional<std::string>> openai_event_to_chunk(std::string_view model, std::string_view data);

// The same for an event already read.
std::optional<std::string> openai_event_value_to_chunk(std::string_view model, const nlohmann::json& event);

// The usage a Responses-wire provider puts on the closing chunk, from the response's `usage` object; a response
// that carries none gives a closing chunk without usage.
using StreamUsageMap = nlohmann::json (*)(const nlohmann::json& usage);

// The chat usage of a whole Responses answer's `usage` object by `usage_of`; nothing when it carries none.
std::optional<nlohmann::json> responses_given_usage(const nlohmann::json& answer, StreamUsageMap usage_of);

// The chunk of an event already read, with the provider's own closing usage.
std::optional<std::string> responses_event_value_to_chunk(std::string_view model, const nlohmann::json& event,
                                                          StreamUsageMap usage_of);

// What a Responses-wire provider makes of one stream event: the chunk, with its errors, then the reasoning pass
// under the provider's scope for `model` when the data as a whole is JSON. The data is read once.
GatewayResult<std::optional<std::string>> responses_stream_event(const Provider& provider, std::string_view model,
                                                                 std::string_view data);
// The same with the provider's own closing usage.
GatewayResult<std::optional<std::string>> responses_stream_event(const Provider& provider, std::string_view model,
                                                                 std::string_view data, StreamUsageMap usage_of);
// The chunk of an output text delta event as the value its text reads as, without writing the text; nothing for
// every other event and for an empty delta.
std::optional<nlohmann::json> responses_text_delta_chunk(std::string_view model, const nlohmann::json& event);
// What responses_stream_event gives for data that is exactly an event's compact text, from the event already read.
GatewayResult<std::optional<std::string>> responses_stream_value(const Provider& provider, std::string_view model,
                                                                 const nlohmann::json& event);
// The same chunk as the value its text reads as, unwritten.
GatewayResult<std::optional<nlohmann::json>> responses_stream_chunk(const Provider& provider, std::string_view model,
                                                                    const nlohmann::json& event);
// The closing chunk the OpenAI provider makes of a "response.completed" event, its finish reason and usage from the
// event's response, before the reasoning pass (which leaves it as it is when the response has no output).
nlohmann::json openai_closing_chunk_value(std::string_view model, const nlohmann::json& event);

}  // namespace corvane::providers
