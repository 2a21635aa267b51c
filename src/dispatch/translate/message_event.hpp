#pragma once
// The events a Messages stream opens and closes the message with ("message_start", "message_delta"), read in one
// pass over their text in their plain shape: the message's id and usage, the stop reason and the usage. The
// translation and the usage bookkeeping take them typed; anything else is left to the general translation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "streaming/stream_state.hpp"

namespace corvane::dispatch::translate {

// start: {"type":"message_start","message":{"id":I,"type":"message","role":"assistant","model":M,"content":[],
// "stop_reason":null,"stop_sequence":null,"usage":U}}, the id a non-empty text and every member but the id and
// the usage optional. delta: {"type":"message_delta","delta":{"stop_reason":S,"stop_sequence":null},"usage":U},
// the stop reason a text and the stop sequence optional. U is an object of counts (input_tokens, output_tokens,
// cache_read_input_tokens, cache_creation_input_tokens), of objects of a few counts (cache_creation,
// server_tool_use) and of the service tier (a text or null). No member besides and none repeated.
struct MessageEvent {
  enum class Kind : std::uint8_t { start, delta };
  Kind kind = Kind::start;
  std::string id;           // start
  std::string stop_reason;  // delta
  nlohmann::json usage;     // as the usage member reads
};
std::optional<MessageEvent> scan_message_event(std::string_view payload);

// The payload (trimmed, neither blank nor "[DONE]") as such an event when the stream's translation takes it
// typed: a Messages stream whose row is the built-in one, still going. Nothing sends the payload the general way
// then; retained_stream_observe_message_usage and translate_message_event take the event.
std::optional<MessageEvent> message_event(const streaming::StreamState& state, std::string_view payload);

}  // namespace corvane::dispatch::translate
