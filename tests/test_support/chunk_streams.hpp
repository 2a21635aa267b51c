#pragma once
// Chunk streams for tests: one that yields a fixed list of items and then ends, and a way to run a coroutine to
// its end on a context of its own.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client/chunk_stream.hpp"

namespace corvane::test_support {

// How often a scripted stream was read; shared, so a test can look after the stream is gone.
struct ScriptedReads {
  std::size_t reads = 0;
  std::size_t ready_reads = 0;
};

// Yields its items in order, then the end. Counts the reads and notes its destruction when asked to.
class ScriptedChunkStream final : public client::ChunkStream {
 public:
  explicit ScriptedChunkStream(std::vector<client::ChunkItem> items, std::shared_ptr<bool> destroyed = nullptr)
      : items_(std::move(items)), destroyed_(std::move(destroyed)) {}
  ~ScriptedChunkStream() override {
    if (destroyed_) *destroyed_ = true;
  }

  boost::asio::awaitable<std::optional<client::ChunkItem>> next() override {
    ++counts->reads;
    if (position_ == items_.size()) co_return std::nullopt;
    co_return std::move(items_[position_++]);
  }

  // With `at_hand` set, every item (and the end) is at hand, as for a stream whose items are queued.
  std::optional<std::optional<client::ChunkItem>> ready_item() override {
    if (!at_hand) return std::nullopt;
    ++counts->ready_reads;
    if (position_ == items_.size()) return std::optional<client::ChunkItem>();
    return std::optional<client::ChunkItem>(std::move(items_[position_++]));
  }

  bool at_hand = false;
  std::shared_ptr<ScriptedReads> counts = std::make_shared<ScriptedReads>();

 private:
  std::vector<client::ChunkItem> items_;
  std::size_t position_ = 0;
  std::shared_ptr<bool> destroyed_;
};

// A stream of chunk texts only.
inline client::ChunkStreamPtr chunk_stream_of(const std::vector<std::string>& texts,
                                              std::shared_ptr<bool> destroyed = nullptr) {
  std::vector<client::ChunkItem> items(texts.begin(), texts.end());
  return std::make_unique<ScriptedChunkStream>(std::move(items), std::move(destroyed));
}

// Runs `op` on a fresh context until it is done; rethrows what it threw.
template <class T>
T run_awaitable(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr error, T value) {
    thrown = error;
    if (!error) out.emplace(std::move(value));
  });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

}  // namespace corvane::test_support
