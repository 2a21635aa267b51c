#pragma once
// The common event of a streamed answer, recognised in one pass over its text without building a value: a plain
// text delta of one choice, carrying nothing any stage of the translation reads besides its text and choice (no
// usage, finish reason, tool call, reasoning, refusal, error or identity to fill in). It becomes a typed chunk
// that every later stage takes as it is; anything else is left to the general translation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/chunk_value_stream.hpp"
#include "model/wire_identity.hpp"
#include "streaming/stream_state.hpp"

namespace corvane::dispatch::translate {

// The text and choice of a plain text delta of the wire, or nothing when the payload (trimmed) is not one. Chat
// Completions: a chunk of one unfinished choice whose delta holds its content (and perhaps the role), with an id,
// a creation time and only plain members around it. Messages: a "content_block_delta" of a "text_delta". Responses:
// a "response.output_text.delta" with a non-empty delta.
struct PlainDelta {
  std::string text;
  std::uint64_t choice = 0;
};
// What the scan keeps of the last event it took, for the next one of the same stream: the event cut around the
// values that change from one delta to the next (its text, and on the Responses wire its sequence number). Events
// of one stream nearly always differ in those alone, and then only those are read.
struct PlainDeltaMemo {
  bool cut = false;
  bool numbered = false;  // a sequence number between `head` and `middle`
  std::string head;       // up to the sequence number, or else up to the text
  std::string middle;     // from the sequence number up to the text
  std::string tail;       // after the text
  std::uint64_t choice = 0;
};
std::optional<PlainDelta> scan_plain_delta(model::WireFormat wire, std::string_view payload,
                                           PlainDeltaMemo* memo = nullptr);

// The payload as a typed chunk when the stream's translation would make a plain text chunk of it the usual way:
// the stream's row is a built-in one that reads the event by value, the stream is going and nothing it holds
// would add to the chunk. Nothing sends the payload the general way. `payload` is the trimmed text of `owner`; a
// chunk that needs the text takes it from `owner` (moved out when nothing was trimmed).
std::optional<TextDeltaChunk> plain_delta_chunk(const streaming::StreamState& state, std::string_view payload,
                                                std::string& owner, PlainDeltaMemo& memo);
// The same written into `chunk` (a fresh one, left partly written when the answer is false), for a caller that
// has its place ready.
bool plain_delta_chunk_into(const streaming::StreamState& state, std::string_view payload, std::string& owner,
                            PlainDeltaMemo& memo, TextDeltaChunk& chunk);

}  // namespace corvane::dispatch::translate
