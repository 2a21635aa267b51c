#include "proxy/server/sse_keepalive.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/channel.hpp"
#include "runtime/select.hpp"

namespace corvane::proxy::server {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One read of the inner body, run as a task of its own so that the keep-alive timer can fire while it waits
// without losing what it reads. It gives up when the body that asked for it is gone.
boost::asio::awaitable<void> pull_inner_frame(std::shared_ptr<BodySource> inner,
                                              runtime::ChannelSender<BodyFrame> out) {
  BodyFrame frame;
  try {
    auto reading = inner->next();
    // Quiet when it loses to the read, as it does for every frame.
    auto abandoned = out.wait_receiver_closed_fired();
    auto outcome = co_await runtime::first_of(std::move(reading), std::move(abandoned));
    if (outcome.index() == 1) co_return;
    frame = std::move(std::get<0>(outcome));
  } catch (const std::exception& e) {
    frame = std::unexpected(BodyError{e.what()});
  }
  // The channel holds one item and this is its only one.
  (void)out.try_send(frame);
}

class KeepAliveBody final : public BodySource {
 public:
  KeepAliveBody(std::unique_ptr<BodySource> inner, SteadyClock::duration interval)
      : inner_(std::move(inner)), interval_(interval), deadline_(deadline_after_now()) {}

  // A frame the inner body has at hand goes out at once, without a read task or a keep-alive timer.
  std::optional<BodyFrame> ready_frame() override {
    if (finished_) return BodyFrame(std::optional<std::string>());
    if (pending_) return std::nullopt;  // a read task owns the inner body now
    std::optional<BodyFrame> ready = inner_->ready_frame();
    if (!ready) return std::nullopt;
    deadline_ = deadline_after_now();
    if (!*ready || !**ready) finished_ = true;  // a failure or the end
    return ready;
  }

  boost::asio::awaitable<BodyFrame> next() override {
    if (finished_) co_return std::optional<std::string>();
    if (auto ready = ready_frame()) co_return std::move(*ready);
    if (!pending_) {
      auto executor = co_await boost::asio::this_coro::executor;
      auto channel = runtime::make_channel<BodyFrame>(executor, 1);
      pending_.emplace(std::move(channel.receiver));
      boost::asio::co_spawn(executor, pull_inner_frame(inner_, std::move(channel.sender)), boost::asio::detached);
    }
    auto receiving = pending_->receive();
    // The timer, which loses far more often than it fires, ends without an exception when it loses.
    auto silence = runtime::sleep_until_fired(deadline_);
    auto outcome = co_await runtime::first_of(std::move(receiving), std::move(silence));
    if (outcome.index() == 1 && !std::get<1>(outcome)) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);  // this wait was cancelled
    }
    deadline_ = deadline_after_now();
    if (outcome.index() == 1) co_return std::optional<std::string>(std::string(kSseKeepAliveEvent));

    pending_.reset();
    std::optional<BodyFrame> item = std::move(std::get<0>(outcome));
    if (!item) {
      finished_ = true;
      co_return std::unexpected(BodyError{"event stream read ended without a frame"});
    }
    if (!*item || !**item) finished_ = true;  // a failure or the end
    co_return std::move(*item);
  }

 private:
  SteadyClock::time_point deadline_after_now() const {
    if (!runtime::deadline_in_range(interval_)) return SteadyClock::time_point::max();
    return SteadyClock::now() + interval_;
  }

  std::shared_ptr<BodySource> inner_;
  SteadyClock::duration interval_;
  SteadyClock::time_point deadline_;
  std::optional<runtime::ChannelReceiver<BodyFrame>> pending_;  // the read in progress
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<BodySource> sse_keepalive_poll(std::unique_ptr<BodySource> inner,
                                               std::chrono::steady_clock::duration interval) {
  return std::make_unique<KeepAliveBody>(std::move(inner), interval);
}

}  // namespace corvane::proxy::server
