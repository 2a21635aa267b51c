#pragma once
// A response body that a test feeds frame by frame through a channel; it notes its own destruction. Made with
// `at_hand`, it also hands queued frames out through ready_frame(), as a body that has them buffered does.
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "proxy/server/service.hpp"
#include "runtime/channel.hpp"

namespace corvane::test_support {

class ChannelBody final : public proxy::server::BodySource {
 public:
  using BodyFrame = proxy::server::BodyFrame;

  ChannelBody(runtime::ChannelReceiver<BodyFrame> frames, std::shared_ptr<std::atomic<bool>> destroyed,
              bool at_hand = false)
      : frames_(std::move(frames)), destroyed_(std::move(destroyed)), at_hand_(at_hand) {}
  ~ChannelBody() override { *destroyed_ = true; }
  boost::asio::awaitable<BodyFrame> next() override {
    auto frame = co_await frames_.receive();
    co_return frame ? std::move(*frame) : BodyFrame(std::nullopt);
  }
  std::optional<BodyFrame> ready_frame() override {
    if (!at_hand_) return std::nullopt;
    auto frame = frames_.try_receive();
    if (frame) ++ready_taken;
    return frame;
  }

  int ready_taken = 0;  // frames handed out through ready_frame()

 private:
  runtime::ChannelReceiver<BodyFrame> frames_;
  std::shared_ptr<std::atomic<bool>> destroyed_;
  bool at_hand_ = false;
};

}  // namespace corvane::test_support
