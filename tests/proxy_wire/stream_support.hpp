#pragma once
// An inner body and event-stream helpers for the tests of the streaming encoders.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/server/service.hpp"
#include "proxy/server/sse_event.hpp"
#include "runtime/runtime.hpp"

namespace corvane::proxy::wire::test {

// The inner body: its chunks in order, then the end (or a read failure). Counts its reads in `reads` when given.
// Made `at_hand`, it also hands its chunks out through ready_frame(), as a body that has them buffered does.
class ScriptedBody final : public server::BodySource {
 public:
  explicit ScriptedBody(std::vector<std::string> chunks, std::shared_ptr<int> reads = nullptr,
                        bool fails_at_end = false, bool at_hand = false)
      : chunks_(std::move(chunks)), reads_(std::move(reads)), fails_at_end_(fails_at_end), at_hand_(at_hand) {}

  boost::asio::awaitable<server::BodyFrame> next() override {
    if (reads_) ++*reads_;
    if (at_ < chunks_.size()) co_return std::optional<std::string>(chunks_[at_++]);
    if (fails_at_end_) co_return std::unexpected(server::BodyError{"reset"});
    co_return std::optional<std::string>();
  }

  std::optional<server::BodyFrame> ready_frame() override {
    if (!at_hand_ || at_ >= chunks_.size()) return std::nullopt;
    if (reads_) ++*reads_;
    return server::BodyFrame(std::optional<std::string>(chunks_[at_++]));
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t at_ = 0;
  std::shared_ptr<int> reads_;
  bool fails_at_end_;
  bool at_hand_;
};

// One data-only frame.
inline std::string frame(const std::string& data) { return "data: " + data + "\n\n"; }

inline std::string frames(const std::vector<std::string>& datas) {
  std::string out;
  for (const auto& data : datas) out += frame(data);
  return out;
}

// The encoder's next event (nothing once its stream has ended), pulled on `rt`.
template <class Encoder>
std::optional<server::SseEvent> next_event(runtime::Runtime& rt, Encoder& encoder) {
  return rt.block_on([&]() -> boost::asio::awaitable<std::optional<server::SseEvent>> {
    auto pulling = encoder.next();
    co_return co_await std::move(pulling);
  }());
}

// Every byte the client gets from the encoder, pulled as the server pulls: what is at hand first, then a wait.
template <class Encoder>
std::string drain_client_bytes(runtime::Runtime& rt, Encoder& encoder) {
  std::string out;
  for (;;) {
    std::optional<std::optional<server::SseEvent>> ready = encoder.ready();
    std::optional<server::SseEvent> event = ready ? std::move(*ready) : next_event(rt, encoder);
    if (!event) return out;
    server::append_sse_event(out, *event);
  }
}

}  // namespace corvane::proxy::wire::test
