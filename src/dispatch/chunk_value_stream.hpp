#pragma once
// A chunk stream that can hand over, beside each chunk text it gives, the value that text was written from: a
// consumer that would read the text into a value takes this one instead of reading the text again.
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

// A chunk as a producer may hold it: its text, and the value the text reads as when it was kept. With a value the
// text may not be written yet (empty: a chunk's text never is); it is then the compact writing of the value.
struct ValuedChunk {
  std::string text;
  std::optional<nlohmann::json> value;
};

using ValuedChunkItem = std::expected<ValuedChunk, gateway::GatewayError>;

// A chunk stream read item by item as valued chunks, for a consumer that needs no text of a chunk it has the
// value of. The same items, errors and end as its text reading; read it one way or the other, never both.
class ValuedChunkSource {
 public:
  virtual ~ValuedChunkSource() = default;
  virtual std::optional<std::optional<ValuedChunkItem>> ready_valued() = 0;
  virtual boost::asio::awaitable<std::optional<ValuedChunkItem>> next_valued() = 0;
};

// The text of a valued chunk, written from its value when it was left unwritten.
std::string valued_chunk_text(ValuedChunk& chunk);

}  // namespace corvane::dispatch
