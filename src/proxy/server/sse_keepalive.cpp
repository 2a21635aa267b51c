#include "proxy/server/sse_keepalive.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/steady_timer.hpp>

#include "runtime/pull_task.hpp"
#include "runtime/select.hpp"

namespace corvane::proxy::server {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One read of the inner body at a time runs as a task of its own, so that the keep-alive can go out while it waits
// without losing what it reads; one timer per body, moved only when it fires before the silence is over.
class KeepAliveBody final : public BoundedWaitBody {
 public:
  KeepAliveBody(std::unique_ptr<BodySource> inner, SteadyClock::duration interval)
      : inner_(std::move(inner)), interval_(interval), deadline_(deadline_after_now()) {}

  // A frame the inner body has at hand goes out at once, without a read task or a keep-alive timer.
  std::optional<BodyFrame> ready_frame() override {
    if (finished_) return BodyFrame(std::optional<std::string>());
    return pass_ready();
  }

  boost::asio::awaitable<BodyFrame> next() override {
    auto pulling = next_until(SteadyClock::time_point::max());
    std::optional<BodyFrame> frame = co_await std::move(pulling);
    co_return std::move(*frame);  // without a bound, the wait ends only with a frame
  }

  boost::asio::awaitable<std::optional<BodyFrame>> next_until(SteadyClock::time_point until) override {
    if (finished_) co_return BodyFrame(std::optional<std::string>());
    if (auto ready = ready_frame()) co_return std::move(ready);
    auto executor = co_await boost::asio::this_coro::executor;
    if (!reading_) {
      reading_ = true;
      read_.start(executor, read_inner(inner_));
    }
    for (;;) {
      const SteadyClock::time_point now = SteadyClock::now();
      if (now >= until) co_return std::nullopt;  // the read goes on: its frame is the next pull's
      if (auto read = taken_read()) {
        note(*read);
        co_return std::move(read);
      }
      if (now >= deadline_) {
        // The silence is over; a turn of the loop first lets a read that has just finished hand its frame over.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        if (auto read = taken_read()) {
          note(*read);
          co_return std::move(read);
        }
        deadline_ = deadline_after_now();
        co_return BodyFrame(std::optional<std::string>(std::string(kSseKeepAliveEvent)));
      }
      arm(executor, now, std::min(deadline_, until));
      const bool woke = co_await read_.wait();
      if (!woke) throw boost::system::system_error(boost::asio::error::operation_aborted);  // this wait was cancelled
    }
  }

 private:
  // The read task's own frame: what the inner body threw becomes a failure.
  static boost::asio::awaitable<BodyFrame> read_inner(std::shared_ptr<BodySource> inner) {
    try {
      auto reading = inner->next();
      co_return co_await std::move(reading);
    } catch (const std::exception& e) {
      co_return std::unexpected(BodyError{e.what()});
    }
  }

  // The frame of the finished read task, if it has come.
  std::optional<BodyFrame> taken_read() {
    std::optional<BodyFrame> read = read_.take();
    if (read) reading_ = false;
    return read;
  }

  // A read task owns the inner body while it runs; what it read may have come. The frame is looked at where it
  // lies and handed on as it came (one return value, so it is built where the caller wants it).
  std::optional<BodyFrame> pass_ready() {
    std::optional<BodyFrame> ready = reading_ ? taken_read() : inner_->ready_frame();
    if (ready) note(*ready);
    return ready;
  }

  // A frame goes out: the silence starts again.
  void note(const BodyFrame& frame) {
    deadline_ = deadline_after_now();
    if (!frame || !*frame) finished_ = true;  // a failure or the end
  }

  // The timer wakes the waiting read at `wake` (the silence's end, or the caller's bound when that comes first). A
  // wait still pending for no later than that stays: one that fires early wakes the read, which looks at the
  // clock and arms it again.
  void arm(const boost::asio::any_io_executor& executor, SteadyClock::time_point now, SteadyClock::time_point wake) {
    if (wake == SteadyClock::time_point::max()) return;
    if (armed_ > now && armed_ <= wake) return;
    if (!timer_) timer_.emplace(executor);
    armed_ = wake;
    timer_->expires_at(wake);  // a wait still pending completes with operation_aborted
    timer_->async_wait([wake = read_.waker()](boost::system::error_code ec) {
      if (!ec) wake();
    });
  }

  SteadyClock::time_point deadline_after_now() const {
    const SteadyClock::time_point now = SteadyClock::now();
    if (interval_ > SteadyClock::time_point::max() - now) return SteadyClock::time_point::max();  // no deadline
    return now + interval_;
  }

  std::shared_ptr<BodySource> inner_;
  SteadyClock::duration interval_;
  SteadyClock::time_point deadline_;
  runtime::PullTask<BodyFrame> read_;
  bool reading_ = false;  // a read task owns the inner body
  std::optional<boost::asio::steady_timer> timer_;
  SteadyClock::time_point armed_{};  // the expiry of the timer's last wait
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<BodySource> sse_keepalive_poll(std::unique_ptr<BodySource> inner,
                                               std::chrono::steady_clock::duration interval) {
  return std::make_unique<KeepAliveBody>(std::move(inner), interval);
}

}  // namespace corvane::proxy::server
