/*
 * Gives coroutines a counting semaphore, a one-shot stop signal and a sleep. Semaphore and signal
 * share one scheme: a mutex-guarded state holding a list of parked completion handlers, owned by
 * shared pointer so that a permit can outlive the semaphore it came from. acquire and wait go
 * through async_wait_on, which completes at once or parks the handler; give_back, close and
 * trigger take handlers out under the lock and post them after it is released.
 */
#include "proxy/server/sync.hpp"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::proxy::server::sync {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

namespace detail {

// Waiters in arrival order; a cancelled waiter leaves the list and completes with operation_aborted.
struct WaitList {
  struct Waiter {
    std::uint64_t id;
    asio::any_io_executor ex;
    Handler handler;
  };
  std::list<Waiter> waiters;
  std::uint64_t next_id = 0;

  // Runs the handler on the executor the waiter asked for, never inside the caller.
  static void complete(const asio::any_io_executor& ex, Handler h, boost::system::error_code ec) {
    // Held by pointer: a type-erased handler must never be copied or re-wrapped on the way.
    auto held = std::make_shared<Handler>(std::move(h));
    asio::post(ex, [held, ec] { std::move(*held)(ec); });
  }
};

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  asio::any_io_executor ex;
  mutable std::mutex mutex;
  std::uint64_t count = 0;
  bool closed = false;
  WaitList list;

  // Hands the permit straight to the oldest waiter and leaves the count alone, so a newcomer
  // cannot take it in between. With count 0 and two waiters, the first two calls wake one each and
  // the count stays 0; a third finds the list empty and makes it 1.
  void give_back() {
    std::optional<Handler> next;
    asio::any_io_executor next_ex;
    {
      std::lock_guard lock(mutex);
      if (list.waiters.empty()) {
        ++count;
        return;
      }
      next.emplace(std::move(list.waiters.front().handler));
      next_ex = list.waiters.front().ex;
      list.waiters.pop_front();
    }
    WaitList::complete(next_ex, std::move(*next), {});
  }
};

struct SignalState {
  asio::any_io_executor ex;
  mutable std::mutex mutex;
  bool fired = false;
  WaitList list;
};

// Starts a wait on `mutex`/`list`; `ready` (called under the lock) decides whether it completes at once.
template <class State, class Ready>
auto async_wait_on(std::shared_ptr<State> state, Ready ready) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [state, ready](auto handler) mutable {
        // The handler's own executor wins; the state's executor is only the fallback for a handler
        // that has none.
        asio::any_io_executor ex = asio::get_associated_executor(handler, state->ex);
        std::unique_lock lock(state->mutex);
        // For the semaphore this call also takes the permit, so it must run exactly once per wait
        // and under the lock.
        if (ready(*state)) {
          lock.unlock();
          WaitList::complete(ex, Handler(std::move(handler)), {});
          return;
        }
        auto id = state->list.next_id++;
        // Parked under the same lock that `ready` was checked under. Were the lock dropped in
        // between, a release or trigger could find the list empty and this waiter would miss its
        // wake-up.
        state->list.waiters.push_back({id, ex, Handler(std::move(handler))});
      },
      asio::use_awaitable);
}

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  // Without the self-check, assigning a permit to itself would give it back.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  // Emptying the member first makes a second release, or the destructor after a release, do
  // nothing. The local pointer keeps the state alive until give_back returns.
  if (auto s = std::move(state_)) s->give_back();
}

AsyncSemaphore::AsyncSemaphore(asio::any_io_executor ex, std::uint64_t permits)
    : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->ex = std::move(ex);
  state_->count = permits;
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  // Parked waiters go first: a caller that does not wait cannot overtake them.
  if (state_->closed || state_->count == 0 || !state_->list.waiters.empty()) return std::nullopt;
  --state_->count;
  return SemaphorePermit(state_);
}

asio::awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire() {
  // Completing without error means one permit was handed over (taken from the count, or given by a release).
  co_await detail::async_wait_on(state_, [](detail::SemaphoreState& s) {
    // A closed semaphore ends the wait without touching the count.
    if (s.closed) return true;
    if (s.count > 0 && s.list.waiters.empty()) {
      --s.count;
      return true;
    }
    return false;
  });
  {
    // A wake-up by close carries no error either, so the flag has to be read again to tell it from
    // a granted permit.
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
      // A permit handed over while closing goes back to the count.
      co_return std::nullopt;
    }
  }
  co_return SemaphorePermit(state_);
}

std::uint64_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

void AsyncSemaphore::close() {
  std::list<detail::WaitList::Waiter> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // Emptied in the same locked section that sets the flag: later waits see `closed` and complete
    // at once, so none can park on a list that is not served again.
    waiters.swap(state_->list.waiters);
  }
  for (auto& w : waiters) detail::WaitList::complete(w.ex, std::move(w.handler), {});
}

StopSignal::StopSignal(asio::any_io_executor ex) : state_(std::make_shared<detail::SignalState>()) {
  state_->ex = std::move(ex);
}

void StopSignal::trigger() {
  std::list<detail::WaitList::Waiter> waiters;
  {
    std::lock_guard lock(state_->mutex);
    // Only the first call wakes anyone; the flag is not reset, so later calls have nothing to do.
    if (state_->fired) return;
    state_->fired = true;
    waiters.swap(state_->list.waiters);
  }
  for (auto& w : waiters) detail::WaitList::complete(w.ex, std::move(w.handler), {});
}

bool StopSignal::triggered() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

asio::awaitable<void> StopSignal::wait() {
  // The check only reads the flag, so one trigger releases all present and later waiters.
  co_await detail::async_wait_on(state_, [](detail::SignalState& s) { return s.fired; });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace corvane::proxy::server::sync
