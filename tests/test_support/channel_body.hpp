#pragma once
// A response body that a test feeds frame by frame through a channel; it notes its own destruction.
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

  ChannelBody(runtime::ChannelReceiver<BodyFrame> frames, std::shared_ptr<std::atomic<bool>> destroyed)
      : frames_(std::move(frames)), destroyed_(std::move(destroyed)) {}
  ~ChannelBody() override { *destroyed_ = true; }
  boost::asio::awaitable<BodyFrame> next() override {
    auto frame = co_await frames_.receive();
    co_return frame ? std::move(*frame) : BodyFrame(std::nullopt);
  }

 private:
  runtime::ChannelReceiver<BodyFrame> frames_;
  std::shared_ptr<std::atomic<bool>> destroyed_;
};

}  // namespace corvane::test_support
