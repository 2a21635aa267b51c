#include "runtime/async_semaphore.hpp"

#include "runtime/detail/cancelled.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/select.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <mutex>

namespace corvane::runtime {

namespace detail {

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  using Waiters = WaitList<bool>;

  SemaphoreState(boost::asio::any_io_executor executor, std::size_t count)
      : ex(std::move(executor)), permits(count) {}

  auto settler() {
    return [self = shared_from_this()](const Waiters::NodePtr& node) {
      Waiters::settle(
          self->mu, node, [](Waiters::Node&, bool&) {},
          [&self](Waiters::Node&, bool granted) {
            if (granted) self->release_locked(1);
          });
    };
  }

  // Under mu. A returned permit goes to the oldest waiter first.
  void release_locked(std::size_t n) {
    while (n > 0 && !waiters.empty()) {
      waiters.grant_front(true, settler());
      --n;
    }
    permits = n > std::numeric_limits<std::size_t>::max() - permits ? std::numeric_limits<std::size_t>::max()
                                                                      : permits + n;
  }

  mutable std::mutex mu;
  boost::asio::any_io_executor ex;
  std::size_t permits;
  bool closed = false;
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
  std::lock_guard lock(state->mu);
  state->release_locked(1);
}

void SemaphorePermit::forget() noexcept { state_.reset(); }

AsyncSemaphore::AsyncSemaphore(boost::asio::any_io_executor ex, std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(std::move(ex), permits)) {}

AsyncSemaphore::~AsyncSemaphore() = default;

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (state_->closed || state_->permits == 0) return std::nullopt;
  --state_->permits;
  return SemaphorePermit(state_);
}

boost::asio::awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire() {
  auto state = state_;
  detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
  {
    std::lock_guard lock(state->mu);
    if (state->closed) co_return std::nullopt;
    if (state->permits > 0) {
      --state->permits;
      co_return SemaphorePermit(state);
    }
  }
  auto initiation = [state](auto handler) {
    std::lock_guard lock(state->mu);
    auto node = state->waiters.park(std::move(handler), state->ex, state, state->mu);
    if (state->closed) {
      state->waiters.grant(node, false, state->settler());
    } else if (state->permits > 0) {
      --state->permits;
      state->waiters.grant(node, true, state->settler());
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
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) co_return std::nullopt;
    if (state_->permits > 0) {
      --state_->permits;
      co_return SemaphorePermit(state_);
    }
  }
  if (d <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
  if (!deadline_in_range(d)) co_return co_await acquire();
  auto acquiring = acquire();
  auto outcome = co_await with_timeout(std::move(acquiring), d);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->permits;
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
  state_->closed = true;
  state_->waiters.grant_all(false, state_->settler());
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

}  // namespace corvane::runtime
