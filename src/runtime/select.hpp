#pragma once
// Waiting for the first of two operations, sleeping, and timeouts.
//
// first_of(a, b) runs both operations on one strand of the caller's executor. The first to finish (with a value or
// an exception) wins; the other is cancelled and first_of waits for it to end before it returns. The rule that makes
// this lossless: the runtime's operations (semaphore and mutex acquisition, channel send and receive, stop-signal and
// watch waits, timers) are cancellation-safe - one that is cancelled before it completes takes nothing, and a value
// granted to it at the moment of cancellation goes back to its source. Because both sides run on the same strand,
// the winner's cancellation reaches the loser before the loser can take a value, so a completed value is never
// dropped. Composite operations keep this only if what they take is taken in their last step; an operation that
// completes with a value after losing has that value dropped. An operation that completes without suspending wins
// over one that has to wait, and `a` is started first.
#include "runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/serial.hpp"

namespace corvane::runtime {

template <class T>
using ResultOf = std::conditional_t<std::is_void_v<T>, Unit, T>;

// Sleeps for `d` (no wait for zero or less). A `d` beyond the clock's range sleeps until cancelled.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);
// Sleeps until `t` and answers true, or answers false at once when cancelled: no exception either way. As the
// losing side of first_of it ends without the cost of a throw; a caller that races it must read false as its own
// cancellation.
boost::asio::awaitable<bool> sleep_until_fired(std::chrono::steady_clock::time_point t);

// False when now + d does not fit the steady clock (such a wait has no deadline).
bool deadline_in_range(std::chrono::steady_clock::duration d) noexcept;

namespace detail {

// `Handler` is the caller's completion handler, kept as it is: the state is made for one call, so erasing its type
// would only cost an allocation and an indirect call.
template <class A, class B, class Handler>
class FirstOf : public std::enable_shared_from_this<FirstOf<A, B, Handler>> {
 public:
  using Result = std::variant<A, B>;

  FirstOf(Handler handler, const boost::asio::any_io_executor& ex)
      : strand_(serial_executor(ex)),
        home_(boost::asio::get_associated_executor(handler, ex)),
        handler_(std::move(handler)) {}

  template <class TA, class TB>
  void start(boost::asio::awaitable<TA> a, boost::asio::awaitable<TB> b) {
    auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      // The caller's own cancellation reaches both sides through the strand, like the winner's does.
      slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type_t type) {
        if (auto self = weak.lock()) {
          boost::asio::dispatch(self->strand_, [self, type] { self->cancel_unfinished(type); });
        }
      });
    }
    starting_ = true;
    spawn<0>(std::move(a));
    spawn<1>(std::move(b));
    starting_ = false;
  }

 private:
  template <std::size_t I, class T>
  void spawn(boost::asio::awaitable<T> op) {
    auto self = this->shared_from_this();
    // The completion runs on strand_ as well: co_spawn delivers it on its own executor when the handler names none.
    boost::asio::co_spawn(strand_, run<I>(self, std::move(op)),
                          boost::asio::bind_cancellation_slot(
                              signals_[I].slot(), [self](std::exception_ptr e) { self->side_done(I, e); }));
  }

  void failed(std::size_t i, std::exception_ptr e) {
    if (e && winner_ < 0) {
      winner_ = static_cast<int>(i);
      error_ = e;
      cancel_side(1 - i, boost::asio::cancellation_type::all);
    }
  }

  template <std::size_t I, class T>
  static boost::asio::awaitable<void> run(std::shared_ptr<FirstOf> self, boost::asio::awaitable<T> op) {
    std::exception_ptr error;
    self->started_[I] = true;
    if (self->cancel_before_start_[I]) {
      // Cancelled before it began: the operation never runs, so it cannot have taken anything.
      error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    } else try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        self->template won<I>(Unit{});
      } else {
        self->template won<I>(co_await std::move(op));
      }
    } catch (...) {
      error = std::current_exception();
    }
    self->failed(I, error);
    // co_spawn's own epilogue awaits once more and would throw again for a side that was cancelled before it
    // ever suspended, losing its completion; a fresh cancellation state lets it finish.
    co_await boost::asio::this_coro::reset_cancellation_state();
  }

  // On the strand, in the same step in which side I obtained its value.
  template <std::size_t I, class V>
  void won(V&& value) {
    if (winner_ >= 0) return;  // a late value of a side that ignored its cancellation
    winner_ = static_cast<int>(I);
    result_.emplace(std::in_place_index<I>, std::forward<V>(value));
    cancel_side(1 - I, boost::asio::cancellation_type::all);
  }

  void side_done(std::size_t i, std::exception_ptr e) {
    failed(i, e);
    finished_[i] = true;
    if (!finished_[0] || !finished_[1]) return;
    Handler handler = std::move(*handler_);
    handler_.reset();
    if (!starting_ && strand_ == home_) {
      // This step runs on the caller's own executor, outside the caller's initiation: the caller resumes here,
      // as a dispatch to it would.
      std::move(handler)(error_, std::move(result_));
      return;
    }
    boost::asio::post(home_, [handler = std::move(handler), error = error_, result = std::move(result_)]() mutable {
      std::move(handler)(error, std::move(result));
    });
  }

  // A side that has not started yet is not signalled: co_spawn cannot deliver its completion when cancelled that
  // early, so the side sees the request itself when it starts.
  void cancel_side(std::size_t i, boost::asio::cancellation_type_t type) {
    if (finished_[i]) return;
    if (!started_[i]) {
      cancel_before_start_[i] = true;
      return;
    }
    signals_[i].emit(type);
  }

  void cancel_unfinished(boost::asio::cancellation_type_t type) {
    cancel_side(0, type);
    cancel_side(1, type);
  }

  // The caller's own executor when it runs one job at a time (a connection's), else a strand of it: a second
  // strand over the first would only add a queue hop to every step of both sides.
  boost::asio::any_io_executor strand_;
  boost::asio::any_io_executor home_;  // the caller's executor, where the result is delivered
  std::array<boost::asio::cancellation_signal, 2> signals_;
  std::array<bool, 2> started_{};
  std::array<bool, 2> cancel_before_start_{};
  std::array<bool, 2> finished_{};
  bool starting_ = false;  // inside start(), in the caller's initiation
  int winner_ = -1;
  std::optional<Result> result_;
  std::exception_ptr error_;
  std::optional<Handler> handler_;
};

}  // namespace detail

// The first of `a` and `b` to finish; see the rule at the top of this file. A void operation yields Unit.
template <class A, class B>
boost::asio::awaitable<std::variant<ResultOf<A>, ResultOf<B>>> first_of(boost::asio::awaitable<A> a,
                                                                         boost::asio::awaitable<B> b) {
  using Result = std::variant<ResultOf<A>, ResultOf<B>>;
  auto ex = co_await boost::asio::this_coro::executor;
  // Runs inside the co_await below, while this frame (and `ex` in it) is alive.
  auto initiation = [&ex](auto handler, boost::asio::awaitable<A> first, boost::asio::awaitable<B> second) {
    using State = detail::FirstOf<ResultOf<A>, ResultOf<B>, std::decay_t<decltype(handler)>>;
    auto state = std::make_shared<State>(std::move(handler), ex);
    state->start(std::move(first), std::move(second));
  };
  std::optional<Result> result =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Result>)>(
          std::move(initiation), boost::asio::use_awaitable, std::move(a), std::move(b));
  co_return std::move(*result);
}

// The instant `d` from now; a `d` beyond the clock's range gives the clock's end (a wait that never passes).
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) noexcept;

// `op`'s result, or nothing when `d` passes first (then `op` is cancelled; see first_of for what it may have taken).
// A cancelled wait throws operation_aborted.
template <class T>
boost::asio::awaitable<std::optional<ResultOf<T>>> with_timeout(boost::asio::awaitable<T> op,
                                                                std::chrono::steady_clock::duration d) {
  // The timer loses far more often than it fires: it ends without an exception when it loses.
  auto sleeping = sleep_until_fired(deadline_after(d));
  auto outcome = co_await first_of(std::move(op), std::move(sleeping));
  if (outcome.index() == 0) co_return std::optional<ResultOf<T>>(std::move(std::get<0>(outcome)));
  if (!std::get<1>(outcome)) throw boost::system::system_error(boost::asio::error::operation_aborted);  // cancelled
  co_return std::nullopt;
}

}  // namespace corvane::runtime
