/*
 * Keeps a one-shot flag and a list of parked waiters in one shared state. trigger() sets the flag
 * and grants the waiters under the state's mutex. A wait reads the flag first, parks only when it
 * is unset, and reads it again under that mutex. Running waits hold references to the state of
 * their own, so they do not need the StopSignal object to stay in place.
 */
#include "runtime/stop_signal.hpp"

#include "runtime/detail/cancelled.hpp"
#include "runtime/detail/wait_list.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

namespace corvane::runtime {

namespace detail {

struct StopState : std::enable_shared_from_this<StopState> {
  using Waiters = WaitList<bool>;
  explicit StopState(boost::asio::any_io_executor executor) : ex(std::move(executor)) {}

  auto settler() {
    // Owns the state, so the mutex it passes on exists for as long as the callback does.
    return [self = shared_from_this()](const Waiters::NodePtr& node) { Waiters::settle_plain(self->mu, node); };
  }

  std::mutex mu;
  boost::asio::any_io_executor ex;
  std::atomic<bool> fired{false};
  Waiters waiters;
};

}  // namespace detail

StopSignal::StopSignal(boost::asio::any_io_executor ex)
    : state_(std::make_shared<detail::StopState>(std::move(ex))) {}

StopSignal::~StopSignal() = default;

void StopSignal::trigger() {
  std::lock_guard lock(state_->mu);
  if (state_->fired.exchange(true, std::memory_order_acq_rel)) return;
  state_->waiters.grant_all(true, state_->settler());
}

bool StopSignal::triggered() const noexcept { return state_->fired.load(std::memory_order_acquire); }

// Parks the handler until the trigger; completes with operation_aborted when cancelled first.
template <class CompletionToken>
auto StopSignal::async_wait(CompletionToken&& token) {
  auto initiation = [state = state_](auto handler) {
    std::lock_guard lock(state->mu);
    auto node = state->waiters.park(std::move(handler), state->ex, state, state->mu);
    // A trigger() that ran between the caller's flag check and this lock missed this node, and
    // without a second look the wait would stay parked. The mutex already orders the load, so
    // relaxed is enough.
    if (state->fired.load(std::memory_order_relaxed)) state->waiters.grant(node, true, state->settler());
  };
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(std::move(initiation),
                                                                                              token);
}

boost::asio::awaitable<void> StopSignal::wait() {
  auto state = state_;
  detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  if (state->fired.load(std::memory_order_acquire)) co_return;
  co_await async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> StopSignal::wait_fired() {
  auto state = state_;
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  // Tested before the flag, so a wait that is both cancelled and triggered answers false.
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return false;
  if (state->fired.load(std::memory_order_acquire)) co_return true;
  auto [ec, granted] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec && granted;
}

}  // namespace corvane::runtime
