#pragma once
// One operation run as a task of its own, whose result one coroutine waits for while other news (a timer, a
// deadline) may wake it first. The operation goes on when the waiter wakes for something else, and its result
// stays for the next wait: nothing is lost. Per wait this costs a parked handler, not a race of two coroutines
// (first_of), and a source that sleeps uses one timer of its own instead of one per wait.
//
// The task and every wake-up complete through the waiter's executor. A wake-up is never delivered inside the call
// that caused it; the operation's end resumes the waiter at once when it runs on the waiter's executor, saving a
// turn of the loop, and an operation that needs no wait has its result in place when start() returns. The owner may be used from one coroutine at a time; its
// wakers may be called from any thread.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/serial.hpp"
#include "runtime/turn.hpp"

namespace corvane::runtime {

template <class T>
class PullTask {
  // A parked wait: its handler and the handler's own executor, through which it completes.
  struct Waiter {
    boost::asio::any_completion_handler<void(bool)> handler;
    boost::asio::any_io_executor executor;
  };

  struct State {
    std::mutex mu;
    std::optional<T> value;  // the result that came and was not taken yet
    std::exception_ptr error;
    bool running = false;
    bool woken = false;  // a wake-up that came while nobody waited
    std::optional<Waiter> waiter;
    bool watching = false;
    // Where the operation and the watch run and are cancelled: the first caller's executor when it runs one job
    // at a time, else a strand of it. Set once, by the first start or watch.
    boost::asio::any_io_executor serial;
    // Emitted only on `serial`, under no lock.
    std::shared_ptr<boost::asio::cancellation_signal> cancel;  // reaches the running operation
    boost::asio::cancellation_signal cancel_watch;  // reaches the watch

    // Under `mu`: the waiter, if one is parked, to be completed outside the lock; else the wake-up is kept.
    std::optional<Waiter> take_waiter() {
      std::optional<Waiter> out;
      if (waiter) {
        out.emplace(std::move(*waiter));
        waiter.reset();
      } else {
        woken = true;
      }
      return out;
    }
  };

 public:
  // Wakes the waiter of a PullTask; a copy may outlive it (it then does nothing).
  class Waker {
   public:
    void operator()() const {
      if (auto state = state_.lock()) wake_state(*state);
    }

   private:
    friend class PullTask;
    explicit Waker(std::weak_ptr<State> state) : state_(std::move(state)) {}
    std::weak_ptr<State> state_;
  };

  PullTask() : state_(std::make_shared<State>()) {}
  PullTask(const PullTask&) = delete;
  PullTask& operator=(const PullTask&) = delete;
  // A running operation is cancelled; it ends on its own, and what it gives is dropped.
  ~PullTask() { cancel(); }

  // The result of the operation when it has come (what it threw is thrown here); else nothing.
  std::optional<T> take() {
    std::unique_lock lock(state_->mu);
    if (state_->error) {
      std::exception_ptr error = std::exchange(state_->error, nullptr);
      lock.unlock();
      std::rethrow_exception(error);
    }
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

  // Runs `op` as a task on `ex` (a strand of it when it runs several jobs at once); the waiter is woken when it
  // ends. Only when no operation runs and no result waits. An operation that ends without a wait has its result
  // (or failure) in place when this returns: asio would deliver the task's end only after a turn of the loop.
  void start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op) {
    boost::asio::any_io_executor serial = serial_of(ex);
    // A signal of its own per task: a task that has handed its result over may still await asio's last turn when
    // the next one starts, and its slot must stay its own until then.
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    {
      std::lock_guard lock(state_->mu);
      state_->running = true;
      state_->cancel = signal;
    }
    boost::asio::co_spawn(serial, run_op(state_, std::move(op)),
                          boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  }

  // Runs `op` as a task, as start() does, whose end only wakes the waiter (a deadline, say); what it gives or
  // throws is dropped. Only when no watch runs.
  void watch(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> op) {
    boost::asio::any_io_executor serial = serial_of(ex);
    {
      std::lock_guard lock(state_->mu);
      state_->watching = true;
    }
    boost::asio::co_spawn(serial, std::move(op),
                          boost::asio::bind_cancellation_slot(state_->cancel_watch.slot(),
                                                              [state = state_](std::exception_ptr) {
                                                                std::unique_lock lock(state->mu);
                                                                state->watching = false;
                                                                auto waiter = state->take_waiter();
                                                                lock.unlock();
                                                                if (waiter) complete(std::move(*waiter), true);
                                                              }));
  }

  // Cancels the running operation and the watch, if any, on their executor (at once when the caller runs there);
  // they end through it, and the operation's result is then kept.
  void cancel() {
    boost::asio::any_io_executor serial;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->running && !state_->watching) return;
      serial = state_->serial;
    }
    boost::asio::dispatch(serial, [state = state_] {
      std::shared_ptr<boost::asio::cancellation_signal> running;
      bool watching;
      {
        std::lock_guard lock(state->mu);
        if (state->running) running = state->cancel;
        watching = state->watching;
      }
      if (running) running->emit(boost::asio::cancellation_type::all);
      if (watching) state->cancel_watch.emit(boost::asio::cancellation_type::all);
    });
  }

  Waker waker() const { return Waker(state_); }

  // Completes with true once the operation has ended or a wake-up came since the last wait (at once when either
  // happened already), or with false when the waiting coroutine is cancelled: no exception either way.
  boost::asio::awaitable<bool> wait() {
    {
      std::lock_guard lock(state_->mu);
      if (state_->woken || state_->value || state_->error) {
        state_->woken = false;
        co_return true;
      }
    }
    auto initiation = [state = state_](auto handler) {
      std::unique_lock lock(state->mu);
      boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
      if (state->woken || state->value || state->error) {
        state->woken = false;
        lock.unlock();
        complete(Waiter{boost::asio::any_completion_handler<void(bool)>(std::move(handler)), std::move(executor)},
                 true);
        return;
      }
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      state->waiter.emplace(Waiter{boost::asio::any_completion_handler<void(bool)>(std::move(handler)),
                                   std::move(executor)});
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<State>(state)](boost::asio::cancellation_type_t) {
          auto self = weak.lock();
          if (!self) return;
          std::unique_lock lock(self->mu);
          if (!self->waiter) return;
          Waiter waiter(std::move(*self->waiter));
          self->waiter.reset();
          lock.unlock();
          complete(std::move(waiter), false);
        });
      }
    };
    bool woke = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        std::move(initiation), boost::asio::use_awaitable);
    {
      std::lock_guard lock(state_->mu);
      state_->woken = false;  // this wait has seen the news
    }
    co_return woke;
  }

 private:
  // The operation's task: its result is stored as soon as it has one, not when asio reports the task's end.
  static boost::asio::awaitable<void> run_op(std::shared_ptr<State> state, boost::asio::awaitable<T> op) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      T got = co_await std::move(op);
      value.emplace(std::move(got));
    } catch (...) {
      error = std::current_exception();
    }
    std::unique_lock lock(state->mu);
    state->running = false;
    if (error) {
      state->error = error;
    } else {
      state->value.emplace(std::move(*value));
    }
    auto waiter = state->take_waiter();
    lock.unlock();
    // asio delivers the end of a task that never waited one turn later, so that no completion runs inside
    // co_spawn. The result is in place already and the task's completion does nothing: that turn is not needed.
    const boost::asio::detail::awaitable_thread_has_context_switched switched;
    (co_await switched) = true;
    if (waiter) complete_here(std::move(*waiter));
  }

  boost::asio::any_io_executor serial_of(const boost::asio::any_io_executor& ex) {
    std::lock_guard lock(state_->mu);
    if (!state_->serial) state_->serial = serial_executor(ex);
    return state_->serial;
  }

  static void wake_state(State& state) {
    std::unique_lock lock(state.mu);
    auto waiter = state.take_waiter();
    lock.unlock();
    if (waiter) complete(std::move(*waiter), true);
  }

  // The task's end: at once when the caller runs on the waiter's executor, else through it.
  static void complete_here(Waiter waiter) {
    boost::asio::dispatch(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(true); });
  }

  static void complete(Waiter waiter, bool woke) {
    post_turn(waiter.executor, [handler = std::move(waiter.handler), woke]() mutable { std::move(handler)(woke); });
  }

  std::shared_ptr<State> state_;
};

}  // namespace corvane::runtime
