#pragma once
// The chunks a Chat Completions stream closes its answer with (the chunk where a choice finishes, the chunk that
// carries the usage), read in one pass over their text in their plain shape into the value the reader would give.
// The translation and the usage bookkeeping take them with what they read of them known; anything else is left to
// the general translation.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "streaming/stream_state.hpp"

namespace corvane::dispatch::translate {

// finish: {"id":I,"object":O,"created":C,"model":M,"choices":[{"index":K,"delta":{},"logprobs":null,
// "finish_reason":R}]}, the reason a text. usage: {"id":I,"object":O,"created":C,"model":M,"choices":[],"usage":U},
// U an object of counts and of objects of counts. The id a non-empty text, the creation time a count; object,
// model, system_fingerprint, service_tier and obfuscation texts or null, each optional; logprobs optional. No
// member besides and none repeated.
struct ChatEvent {
  enum class Kind : std::uint8_t { finish, usage };
  Kind kind = Kind::finish;
  std::uint64_t choice = 0;  // finish: the choice's index
  nlohmann::json value;      // the event as the reader gives it
};
std::optional<ChatEvent> scan_chat_event(std::string_view payload);

// The payload (trimmed, neither blank nor "[DONE]") as such an event when the stream's translation takes it
// typed: a Chat Completions stream whose row is a built-in one, still going. Nothing sends the payload the
// general way then; retained_stream_observe_chat_finish or _usage and translate_chat_event take the event.
std::optional<ChatEvent> chat_event(const streaming::StreamState& state, std::string_view payload);

}  // namespace corvane::dispatch::translate
