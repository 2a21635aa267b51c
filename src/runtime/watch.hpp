#pragma once
// A value with one writer and any number of subscribers. Every change wakes every waiting subscriber; changes made
// while a subscriber was not looking are coalesced into one. Closing (close(), or destroying the Watch) wakes them
// for good.
#include "runtime/detail/cancelled.hpp"
#include "runtime/detail/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane::runtime {

namespace detail {

template <class T>
struct WatchState : std::enable_shared_from_this<WatchState<T>> {
  using Waiters = WaitList<bool>;
  WatchState(boost::asio::any_io_executor executor, T initial) : ex(std::move(executor)), value(std::move(initial)) {}

  void wake_all() {
    waiters.grant_all(true, [self = this->shared_from_this()](const Waiters::NodePtr& node) {
      Waiters::settle_plain(self->mu, node);
    });
  }

  mutable std::mutex mu;
  boost::asio::any_io_executor ex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  Waiters waiters;
};

}  // namespace detail

template <class T>
class Watch {
 public:
  class Subscriber {
   public:
    Subscriber(Subscriber&&) noexcept = default;
    Subscriber& operator=(Subscriber&&) noexcept = default;
    Subscriber(const Subscriber& other) = default;
    Subscriber& operator=(const Subscriber& other) = default;

    // True when the value changed since this subscriber last saw one (it now has); false once the watch is closed
    // and every change has been seen. A cancelled wait throws operation_aborted and marks nothing as seen.
    boost::asio::awaitable<bool> changed() {
      auto state = state_;
      detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
      for (;;) {
        {
          std::lock_guard lock(state->mu);
          if (state->version != seen_) {
            seen_ = state->version;
            co_return true;
          }
          if (state->closed) co_return false;
        }
        auto initiation = [state, seen = seen_](auto handler) {
          std::lock_guard lock(state->mu);
          auto node = state->waiters.park(std::move(handler), state->ex, state, state->mu);
          if (state->version != seen || state->closed) {
            state->waiters.grant(node, true, [state](const typename detail::WatchState<T>::Waiters::NodePtr& n) {
              detail::WatchState<T>::Waiters::settle_plain(state->mu, n);
            });
          }
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(boost::system::error_code, bool)>(std::move(initiation),
                                                                                   boost::asio::use_awaitable);
      }
    }

    // Completion-handler form of a wait, for callers that are not coroutines: `token` completes with (error, true)
    // once the value may differ from the one this subscriber last saw (at once when it does already), and with
    // (error, false) when the watch is closed and nothing is unseen. It marks nothing as seen (get_and_mark_seen
    // does). A cancelled wait completes with operation_aborted.
    template <class CompletionToken>
    auto async_wait_unseen(CompletionToken&& token) {
      auto initiation = [state = state_, seen = seen_](auto handler) {
        std::lock_guard lock(state->mu);
        auto node = state->waiters.park(std::move(handler), state->ex, state, state->mu);
        if (state->version != seen || state->closed) {
          state->waiters.grant(node, state->version != seen,
                               [state](const typename detail::WatchState<T>::Waiters::NodePtr& n) {
                                 detail::WatchState<T>::Waiters::settle_plain(state->mu, n);
                               });
        }
      };
      return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
          std::move(initiation), token);
    }

    T get() const {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }

    // The current value, marked as seen.
    T get_and_mark_seen() {
      std::lock_guard lock(state_->mu);
      seen_ = state_->version;
      return state_->value;
    }

   private:
    friend class Watch;
    Subscriber(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
  };

  // `ex` serves only waiters whose completion has no executor of its own.
  Watch(boost::asio::any_io_executor ex, T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(ex), std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { close(); }

  void set(T v) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      std::swap(state_->value, v);
      ++state_->version;
      state_->wake_all();
    }
    // `v` now holds the old value and is destroyed outside the lock.
  }

  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->wake_all();
  }

  // A subscriber that has seen the current value.
  Subscriber subscribe() const {
    std::lock_guard lock(state_->mu);
    return Subscriber(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace corvane::runtime
