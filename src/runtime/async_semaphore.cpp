#include "runtime/async_semaphore.hpp"

#include "runtime/detail/cancelled.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/select.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace corvane::runtime {

namespace detail {

// The count, the closed mark and a parked mark share one atomic word, so taking a free permit and giving one back
// while nobody waits need no lock. The parked mark is set and cleared only under `mu`, and is set whenever a waiter
// is queued (it may outlast the last waiter, which costs only one slow release). While it is set the count is zero
// and only holders of `mu` change the word: a permit given back then goes through the lock to the oldest waiter.
struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  using Waiters = WaitList<bool>;
  static constexpr std::uint64_t kClosed = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kParked = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kCount = kParked - 1;  // counts saturate here

  SemaphoreState(boost::asio::any_io_executor executor, std::size_t count)
      : ex(std::move(executor)), word(std::min<std::uint64_t>(count, kCount)) {}

  static std::uint64_t plus(std::uint64_t w, std::uint64_t n) {
    const std::uint64_t count = w & kCount;
    return (w & ~kCount) | (n > kCount - count ? kCount : count + n);
  }

  enum class Take : std::uint8_t { taken, none, closed };

  // Without the lock: a free permit, if any (there is none while anybody is parked).
  Take try_take() {
    std::uint64_t w = word.load(std::memory_order_relaxed);
    for (;;) {
      if (w & kClosed) return Take::closed;
      if ((w & kCount) == 0) return Take::none;
      if (word.compare_exchange_weak(w, w - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return Take::taken;
      }
    }
  }

  // Gives one permit back: without the lock unless somebody may be parked.
  void release_one() {
    std::uint64_t w = word.load(std::memory_order_relaxed);
    while ((w & kParked) == 0) {
      if (word.compare_exchange_weak(w, plus(w, 1), std::memory_order_release, std::memory_order_relaxed)) return;
    }
    std::lock_guard lock(mu);
    release_locked(1);
  }

  auto settler() {
    return [self = shared_from_this()](const Waiters::NodePtr& node) {
      Waiters::settle(
          self->mu, node, [](Waiters::Node&, bool&) {},
          [&self](Waiters::Node&, bool granted) {
            if (granted) self->release_locked(1);
          });
    };
  }

  // Under mu. A returned permit goes to the oldest waiter first; once none is left the parked mark goes and the
  // rest is counted.
  void release_locked(std::size_t n) {
    while (n > 0 && !waiters.empty()) {
      waiters.grant_front(true, settler());
      --n;
    }
    if (!waiters.empty()) return;
    std::uint64_t w = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(w, plus(w & ~kParked, n), std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
  }

  // Under mu, for a waiter just queued: a permit if one is free, or the parked mark set while the count is zero.
  Take take_or_park() {
    std::uint64_t w = word.load(std::memory_order_relaxed);
    for (;;) {
      if (w & kClosed) return Take::closed;
      const std::uint64_t next = (w & kCount) != 0 ? w - 1 : w | kParked;
      if (word.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return (w & kCount) != 0 ? Take::taken : Take::none;
      }
    }
  }

  mutable std::mutex mu;
  boost::asio::any_io_executor ex;
  std::atomic<std::uint64_t> word;
  Waiters waiters;
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state->release_one();
}

void SemaphorePermit::forget() noexcept { state_.reset(); }

AsyncSemaphore::AsyncSemaphore(boost::asio::any_io_executor ex, std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(std::move(ex), permits)) {}

AsyncSemaphore::~AsyncSemaphore() = default;

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
  if (state_->try_take() != detail::SemaphoreState::Take::taken) return std::nullopt;
  return SemaphorePermit(state_);
}

boost::asio::awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire() {
  auto state = state_;
  detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  switch (state->try_take()) {
    case detail::SemaphoreState::Take::taken: co_return SemaphorePermit(state);
    case detail::SemaphoreState::Take::closed: co_return std::nullopt;
    case detail::SemaphoreState::Take::none: break;
  }
  auto initiation = [state](auto handler) {
    std::lock_guard lock(state->mu);
    auto node = state->waiters.park(std::move(handler), state->ex, state, state->mu);
    switch (state->take_or_park()) {
      case detail::SemaphoreState::Take::closed: state->waiters.grant(node, false, state->settler()); break;
      case detail::SemaphoreState::Take::taken: state->waiters.grant(node, true, state->settler()); break;
      case detail::SemaphoreState::Take::none: break;
    }
  };
  const bool granted = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                            void(boost::system::error_code, bool)>(
      std::move(initiation), boost::asio::use_awaitable);
  if (!granted) co_return std::nullopt;
  co_return SemaphorePermit(state);
}

boost::asio::awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire_for(
    std::chrono::steady_clock::duration d) {
  detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  switch (state_->try_take()) {
    case detail::SemaphoreState::Take::taken: co_return SemaphorePermit(state_);
    case detail::SemaphoreState::Take::closed: co_return std::nullopt;
    case detail::SemaphoreState::Take::none: break;
  }
  if (d <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
  if (!deadline_in_range(d)) co_return co_await acquire();
  auto acquiring = acquire();
  auto outcome = co_await with_timeout(std::move(acquiring), d);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

std::size_t AsyncSemaphore::available() const {
  return state_->word.load(std::memory_order_acquire) & detail::SemaphoreState::kCount;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

void AsyncSemaphore::add_permits(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->release_locked(n);
}

void AsyncSemaphore::close() {
  std::lock_guard lock(state_->mu);
  state_->word.fetch_or(detail::SemaphoreState::kClosed, std::memory_order_acq_rel);
  state_->waiters.grant_all(false, state_->settler());
}

bool AsyncSemaphore::is_closed() const {
  return (state_->word.load(std::memory_order_acquire) & detail::SemaphoreState::kClosed) != 0;
}

}  // namespace corvane::runtime
