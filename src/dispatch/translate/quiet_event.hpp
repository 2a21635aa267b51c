#pragma once
// The quiet lifecycle events of a streamed answer, recognised in one pass over their text without building a value:
// events the translation reads only to find that they make no chunk, carry no usage and change nothing it keeps
// but its count of events. Anything else is left to the general translation.
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/wire_identity.hpp"
#include "streaming/stream_state.hpp"

namespace corvane::dispatch::translate {

// What the scan found. Messages: the start of a text block, the stop of a block (`block` its index), the message's
// stop, a ping. Responses: an output item of a message added or done, a content part added or done, an output text
// done. Each in its plain shape: the members the wire gives such an event, with the values nothing reads passed
// over but checked, and no member besides.
enum class QuietKind : std::uint8_t { text_block_start, block_stop, message_stop, ping, message_item, content_part, text_done };
struct QuietEvent {
  QuietKind kind = QuietKind::ping;
  std::uint64_t block = 0;
};
std::optional<QuietEvent> scan_quiet_event(model::WireFormat wire, std::string_view payload);

// Whether the stream's translation takes `payload` (trimmed, neither blank nor "[DONE]") as a quiet event: its row
// is a built-in one, the stream is going and nothing it holds would make the event count for more. When it does,
// the state is changed as the general translation changes it for the payload, which makes no chunk; nothing sends
// the payload the general way then.
bool take_quiet_event(streaming::StreamState& state, std::string_view payload);

}  // namespace corvane::dispatch::translate
