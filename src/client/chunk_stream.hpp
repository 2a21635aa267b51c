#pragma once
// The one pull interface of the streaming road: whoever produces canonical chunk texts (the stream relay, the
// buffered repair stream, the request log's wrapper) implements it, and whoever consumes them (the fold, the
// proxy's event-stream body, the chat turn) reads it item by item until the end.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_error.hpp"

namespace corvane::client {

// One chunk text, or the error that ends the stream.
using ChunkItem = std::expected<std::string, gateway::GatewayError>;

class ChunkStream {
 public:
  virtual ~ChunkStream() = default;

  // The next item, or nothing at the end. An error is the last item; after it, and after the end, a stream
  // answers nothing.
  virtual boost::asio::awaitable<std::optional<ChunkItem>> next() = 0;

  // What next() would give when the stream has it at hand (an item, or nothing at the end), else nothing at all
  // (then next() is awaited). Lets a consumer take what is queued without a turn of the loop for each item.
  virtual std::optional<std::optional<ChunkItem>> ready_item() { return std::nullopt; }
};

// Streams are owned by one consumer; dropping it tells the producer nobody is reading any more.
using ChunkStreamPtr = std::unique_ptr<ChunkStream>;

}  // namespace corvane::client
