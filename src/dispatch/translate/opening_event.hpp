#pragma once
// The events a Responses stream opens with ("response.created", then "response.in_progress"), recognised in one pass
// over their text without building a value: each gives the answer's opening chunk (the assistant's role) stamped
// with the answer's id and creation time, and nothing else any stage reads. It goes on as a typed chunk; anything
// else is left to the general translation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/chunk_value_stream.hpp"
#include "streaming/stream_state.hpp"

namespace corvane::dispatch::translate {

// The identity of a plain opening event: its type, a sequence number and the response, whose id (a non-empty
// text) and creation time (a count) are read, whose usage is null or absent, and whose other members are passed
// over but checked. Nothing when the payload (trimmed) is not one.
struct OpeningEvent {
  std::string id;
  std::uint64_t created = 0;
};
std::optional<OpeningEvent> scan_opening_event(std::string_view payload);

// The payload as a typed opening chunk when the stream's translation would make that chunk of it: a Responses
// stream that is going. Nothing sends the payload the general way then; translate_plain_delta takes the chunk.
std::optional<TextDeltaChunk> opening_chunk(const streaming::StreamState& state, std::string_view payload);

}  // namespace corvane::dispatch::translate
