#pragma once
// A chunk stream that can hand over, beside each chunk text it gives, the value that text was written from: a
// consumer that would read the text into a value takes this one instead of reading the text again.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"

namespace corvane::dispatch {

class ChunkValueSource {
 public:
  virtual ~ChunkValueSource() = default;
  // The value of the chunk text the stream handed out last, when it kept one; taken once. Reading that text under
  // the stream budget gives exactly this value.
  virtual std::optional<nlohmann::json> take_chunk_value() = 0;
};

// A chunk that is one plain text delta of one choice, held typed: its text and choice are all a consumer of
// native events needs, and its value is made only for a consumer that asks for it. The opening chunk of an answer
// (the assistant's role, no text) is held the same way.
struct TextDeltaChunk {
  enum class Basis : std::uint8_t {
    event,    // `basis` is the upstream event's text, and the chunk is what that text reads as
    content,  // `basis` is the model, and the chunk is the plain content chunk of `text` for it
    opening,  // `basis` is the model, and the chunk is the role chunk for it with the answer's id and `created`
  };
  std::string text;  // the delta's content, decoded; for an opening, the answer's id
  std::uint64_t choice = 0;
  Basis kind = Basis::content;
  std::string basis;
  std::uint64_t created = 0;  // an opening's
};

// The chunk's value, as the general translation would have kept it.
nlohmann::json text_delta_chunk_value(const TextDeltaChunk& chunk);

// A chunk as a producer may hold it: its text, and the value the text reads as when it was kept, or the typed text
// delta it is. With a value or a delta the text may not be written yet (empty: a chunk's text never is); it is
// then the compact writing of the value.
struct ValuedChunk {
  std::string text;
  std::optional<nlohmann::json> value;
  std::optional<TextDeltaChunk> delta;
};

using ValuedChunkItem = std::expected<ValuedChunk, gateway::GatewayError>;

// A chunk stream read item by item as valued chunks, for a consumer that needs no text of a chunk it has the
// value of. The same items, errors and end as its text reading; read it one way or the other, never both.
class ValuedChunkSource {
 public:
  virtual ~ValuedChunkSource() = default;
  virtual std::optional<std::optional<ValuedChunkItem>> ready_valued() = 0;
  // The next chunk where it lies, when one is queued now: the caller takes what it needs from it before it reads
  // again. Else nothing, and `ended` says whether ready_valued has the end or an error to give.
  virtual ValuedChunk* ready_in_place(bool& ended) {
    ended = true;
    return nullptr;
  }
  virtual boost::asio::awaitable<std::optional<ValuedChunkItem>> next_valued() = 0;
};

// Makes the value of a chunk held as a typed delta; the delta is spent.
void valued_chunk_materialize(ValuedChunk& chunk);

// The text of a valued chunk, written from its value (made first for a typed delta) when it was left unwritten.
std::string valued_chunk_text(ValuedChunk& chunk);

}  // namespace corvane::dispatch
