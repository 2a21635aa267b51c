#pragma once
// A blocking-pool job whose caller may stop waiting. spawn_blocking holds its caller until the job ends; a request
// that is dropped while its job runs must leave at once instead, and the job finishes on its own.
#include "runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::runtime {

namespace detail {

// A wait that its caller's context can let go of.
class DroppableWait {
 public:
  virtual ~DroppableWait() = default;
  // Destroys the waiting caller without resuming it, and lets go of its context.
  virtual void drop() = 0;
};

// The waits whose callers live on one context. A job may end after that context has gone (its pool outlives the
// runtime): the context's shutdown drops every wait still holding a caller, so such a job finds no caller and
// hands nothing to a context that no longer exists, and the caller is destroyed with its runtime.
class CallerWaits final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit CallerWaits(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

  void add(std::weak_ptr<DroppableWait> wait);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::vector<std::weak_ptr<DroppableWait>> waits_;
  std::size_t sweep_at_ = 16;  // the size at which ended waits are swept out
};

// Whoever comes first, the job's end, the caller's cancellation or the caller's context shutting down, completes
// or drops the waiting caller; the others find the handler gone and do nothing.
template <class Stored>
class DetachableWait final : public DroppableWait {
 public:
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, std::optional<Stored>)>;

  template <class H>
  explicit DetachableWait(H&& handler, const boost::asio::any_io_executor& fallback)
      : home_(boost::asio::prefer(boost::asio::get_associated_executor(handler, fallback),
                                  boost::asio::execution::outstanding_work.tracked)) {
    Handler erased(std::forward<H>(handler));
    handler_.swap(erased);  // (its move assignment recurses in this Asio version)
  }

  // Tells the caller's context of this wait; `self` is this wait.
  void watch(const std::shared_ptr<DroppableWait>& self) {
    boost::asio::use_service<CallerWaits>(boost::asio::query(home_, boost::asio::execution::context)).add(self);
  }

  // True when the caller was still waiting and now receives `result`.
  bool complete(std::exception_ptr error, std::optional<Stored>& result) {
    // Handed over under the lock, so that the context's shutdown, which drops this wait under the same lock,
    // cannot end the context while the handler is on its way there.
    std::lock_guard lock(mu_);
    if (!handler_) return false;
    Handler handler;
    handler.swap(handler_);
    boost::asio::any_io_executor home = std::move(home_);
    boost::asio::post(home, [handler = std::move(handler), error, result = std::move(result)]() mutable {
      std::move(handler)(error, std::move(result));
    });
    return true;
  }

  void abandon() {
    std::optional<Stored> none;
    complete(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)), none);
  }

  void drop() override {
    Handler handler;
    boost::asio::any_io_executor home;
    {
      std::lock_guard lock(mu_);
      handler.swap(handler_);
      home = std::move(home_);
    }
  }

 private:
  std::mutex mu_;
  Handler handler_;
  boost::asio::any_io_executor home_;
};

}  // namespace detail

// Runs `f` on `pool` like spawn_blocking, but a cancelled wait ends at once with operation_aborted: `f` runs on
// to its end and its result (or exception) is destroyed on the pool thread. A wait cancelled before it began
// throws without posting `f`.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking_cancellable(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  using Stored = detail::BlockingResult<R>;
  using Wait = detail::DetachableWait<Stored>;
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  auto initiation = [&pool](auto handler, F fn) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<Wait>(std::move(handler), pool.get_executor());
    wait->watch(wait);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Wait>(wait)](boost::asio::cancellation_type_t) {
        if (auto w = weak.lock()) w->abandon();
      });
    }
    boost::asio::post(pool, [wait = std::move(wait), fn = std::move(fn)]() mutable {
      auto [error, result] = detail::run_capturing(fn);
      wait->complete(error, result);
    });
  };
  std::optional<Stored> out =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Stored>)>(
          std::move(initiation), boost::asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace corvane::runtime
