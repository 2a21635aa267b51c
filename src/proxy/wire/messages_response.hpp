#pragma once
// The Anthropic Messages body of a whole answer: reasoning as thinking blocks, each with a "block" receipt to issue
// so that the client can send it back, then text, refusal and tool-use blocks, the stop reason and the usage.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/server/sse_event.hpp"
#include "receipts/receipts.hpp"

namespace corvane::proxy::wire {

// What a canonical answer says of its ending beside the finish reason, which only the Messages stop reason names.
struct MessagesEnding {
  bool on_sequence = false;   // it stopped on a stop sequence
  bool paused = false;        // the turn paused (its `pause_turn` true)
  bool context_full = false;  // the context window filled (its `context_window_exceeded` true)
};

// The Messages stop reason of a canonical finish reason: "max_tokens" for "length" ("model_context_window_exceeded"
// when the context window filled), "refusal" for "content_filter", "tool_use" for "tool_calls", "stop_sequence"
// for "stop" when the answer stopped on a sequence, "pause_turn" for "stop" when the turn paused, else "end_turn".
std::string_view messages_stop_reason(std::string_view finish_reason, const MessagesEnding& ending = {});

// What a canonical `answer` that ended with `finish_reason` says of its ending.
MessagesEnding messages_ending(const nlohmann::json& answer, std::string_view finish_reason);

// The sequence a canonical `answer` stopped on (its `stop_sequence` text), or null when it stopped otherwise.
const std::string* messages_stop_sequence(const nlohmann::json& answer, std::string_view finish_reason);

// The body for `answer`, its `message`, its normalised `usage` and its `finish_reason`; the receipts to issue go to
// `receipts`. The first failure (a block that cannot be signed, a call's arguments) ends the rendering with its
// text.
std::expected<nlohmann::json, std::string> messages_response_body(const nlohmann::json& answer,
                                                                  const nlohmann::json& message,
                                                                  const nlohmann::json& usage,
                                                                  const std::string& finish_reason,
                                                                  receipts::ReceiptBatch& receipts);

// The events that close a streamed answer, made from its rendered `body`: "message_start" when `with_start`, then
// each content block's start, deltas and stop, the blocks numbered from `first_index` (a stream that already sent
// blocks of its own goes on after them), then "message_delta" and "message_stop".
std::vector<server::SseEvent> messages_closing_events(const nlohmann::json& body, std::size_t first_index = 0,
                                                      bool with_start = true);

}  // namespace corvane::proxy::wire
