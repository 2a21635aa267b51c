#pragma once
// A bounded channel for coroutines with an explicit end. Closing the sending side (close(), or destroying the last
// sender copy) keeps what is queued: the receiver gets every item, then the end. Closing the receiving side (close(),
// or destroying the receiver) drops what is queued at once and fails every send, waiting or later.
//
// Both receive() and send() are cancellation-safe: a cancelled receive has taken no item (an item granted to it at
// that moment returns to the front of the queue), and a cancelled send has put nothing in (a slot reserved for it
// passes to the next sender); its item is dropped with the operation. Items keep their order.
#include "runtime/detail/cancelled.hpp"
#include "runtime/detail/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::runtime {

template <class T>
struct ChannelPair;
template <class T>
ChannelPair<T> make_channel(boost::asio::any_io_executor ex, std::size_t capacity);

namespace detail {

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  using Receivers = WaitList<std::optional<T>>;
  using Senders = WaitList<bool, std::optional<T>>;
  using Watchers = WaitList<bool>;

  ChannelState(boost::asio::any_io_executor executor, std::size_t cap)
      : ex(std::move(executor)), capacity(std::max<std::size_t>(cap, 1)) {}

  bool room() const { return queue.size() + reserved < capacity; }
  bool ended() const { return receiver_closed || (sender_closed && queue.empty() && reserved == 0); }

  // An item enters: straight to a waiting receiver (the queue is empty then), else to the back of the queue.
  void put(T&& item) {
    if (!receivers.empty()) {
      receivers.grant_front(std::optional<T>(std::move(item)), receive_settler());
    } else {
      queue.push_back(std::move(item));
    }
  }

  // An item taken by a receiver that was cancelled in the same moment returns to the front.
  void put_back(T&& item) {
    if (!receivers.empty()) {
      receivers.grant_front(std::optional<T>(std::move(item)), receive_settler());
    } else {
      queue.push_front(std::move(item));
    }
  }

  // Room appeared: reserve slots for waiting senders, oldest first.
  void admit_senders() {
    while (!senders.empty() && room()) {
      ++reserved;
      senders.grant_front(true, send_settler());
    }
  }

  void end_receivers_if_ended() {
    if (ended()) receivers.grant_all(std::nullopt, receive_settler());
  }

  // Takes the next item; nothing when none is queued. Under mu.
  std::optional<T> take() {
    if (receiver_closed || queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(queue.front()));
    queue.pop_front();
    admit_senders();
    return item;
  }

  void close_sending() {
    if (sender_closed) return;
    sender_closed = true;
    senders.grant_all(false, send_settler());
    end_receivers_if_ended();
  }

  // Returns the dropped items so that they are destroyed outside the lock.
  std::deque<T> close_receiving() {
    if (receiver_closed) return {};
    receiver_closed = true;
    std::deque<T> dropped = std::move(queue);
    queue.clear();
    senders.grant_all(false, send_settler());
    receivers.grant_all(std::nullopt, receive_settler());
    watchers.grant_all(true, watch_settler());
    return dropped;
  }

  auto receive_settler() {
    return [self = this->shared_from_this()](const typename Receivers::NodePtr& node) {
      Receivers::settle(
          self->mu, node, [](typename Receivers::Node&, std::optional<T>&) {},
          [&self](typename Receivers::Node&, std::optional<T>&& item) {
            if (item && !self->receiver_closed) self->put_back(std::move(*item));
          });
    };
  }

  auto send_settler() {
    return [self = this->shared_from_this()](const typename Senders::NodePtr& node) {
      Senders::settle(
          self->mu, node,
          [&self](typename Senders::Node& n, bool& sent) {
            if (!sent) return;  // refused: the item is dropped with the node
            --self->reserved;
            if (self->receiver_closed) {
              sent = false;
              return;
            }
            self->put(std::move(*n.payload));
            n.payload.reset();
            // Handed straight to a waiting receiver, the item freed its reserved slot without filling the queue.
            self->admit_senders();
          },
          [&self](typename Senders::Node&, bool&& reserved_slot) {
            if (!reserved_slot) return;
            --self->reserved;
            self->admit_senders();
            self->end_receivers_if_ended();
          });
    };
  }

  auto watch_settler() {
    return [self = this->shared_from_this()](const typename Watchers::NodePtr& node) {
      Watchers::settle_plain(self->mu, node);
    };
  }

  mutable std::mutex mu;
  boost::asio::any_io_executor ex;
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t reserved = 0;  // slots granted to waiting senders whose items are on their way in
  std::size_t sender_handles = 1;
  bool sender_closed = false;
  bool receiver_closed = false;
  Receivers receivers;
  Senders senders;
  Watchers watchers;
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->sender_handles;
    }
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { drop(); }

  // Waits for room, then puts `v` in. False (and `v` dropped) when the receiver is gone or the sending side has
  // been closed. A cancelled send throws operation_aborted and has put nothing in.
  boost::asio::awaitable<bool> send(T v) {
    auto state = state_;
    if (!state) co_return false;
    detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    {
      std::lock_guard lock(state->mu);
      if (state->receiver_closed || state->sender_closed) co_return false;
      if (state->senders.empty() && state->room()) {
        state->put(std::move(v));
        co_return true;
      }
    }
    auto parked = async_send(std::move(v), boost::asio::use_awaitable);
    co_return co_await std::move(parked);
  }

  // The completion-token form of send() without its fast path, for joining other operations in a group without a
  // coroutine of its own: completes with true once `v` is in, false (and `v` dropped) when the receiver is gone or
  // the sending side closed; always through the handler's executor, never inside this call. Cancelled, it
  // completes with operation_aborted and has put nothing in.
  template <class CompletionToken>
  auto async_send(T v, CompletionToken&& token) {
    auto initiation = [state = state_](auto handler, T item) {
      if (!state) {
        auto ex = boost::asio::get_associated_executor(handler);
        boost::asio::post(ex, [handler = std::move(handler)]() mutable {
          std::move(handler)(boost::system::error_code{}, false);
        });
        return;
      }
      std::lock_guard lock(state->mu);
      auto node =
          state->senders.park(std::move(handler), state->ex, state, state->mu, std::optional<T>(std::move(item)));
      if (state->receiver_closed || state->sender_closed) {
        state->senders.grant(node, false, state->send_settler());
      } else if (state->senders.size() == 1 && state->room()) {
        ++state->reserved;
        state->senders.grant(node, true, state->send_settler());
      }
    };
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
        std::move(initiation), token, std::move(v));
  }

  // Puts `v` in when there is room now; `v` is moved from only on success.
  bool try_send(T& v) { return try_send_status(v) == TrySend::sent; }

  // The same, telling a full channel from one that takes nothing any more (receiver gone or sending side closed),
  // in one look under the lock.
  enum class TrySend : std::uint8_t { sent, full, closed };
  TrySend try_send_status(T& v) {
    if (!state_) return TrySend::closed;
    std::lock_guard lock(state_->mu);
    if (state_->receiver_closed || state_->sender_closed) return TrySend::closed;
    if (!state_->senders.empty() || !state_->room()) return TrySend::full;
    state_->put(std::move(v));
    return TrySend::sent;
  }

  // Closes the sending side for every copy: the receiver still gets what is queued, then the end.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->close_sending();
  }

  // Whether try_send would put an item in now (for a sender that is the channel's only one, it still would later,
  // until the receiver goes).
  bool has_room() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_closed && !state_->sender_closed && state_->senders.empty() && state_->room();
  }

  bool receiver_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_closed;
  }

  // Completes once the receiving side is closed. A cancelled wait throws operation_aborted.
  boost::asio::awaitable<void> wait_receiver_closed() {
    auto state = state_;
    if (!state) co_return;
    detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    co_await async_wait_receiver_closed(boost::asio::use_awaitable);
  }

  // Answers true once the receiving side is closed, or false at once when cancelled: no exception either way. As
  // the losing side of first_of it ends without the cost of a throw; a caller that races it must read false as its
  // own cancellation.
  boost::asio::awaitable<bool> wait_receiver_closed_fired() {
    auto state = state_;
    if (!state) co_return true;
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return false;
    auto [ec, closed] = co_await async_wait_receiver_closed(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec && closed;
  }

 private:
  template <class U>
  friend ChannelPair<U> make_channel(boost::asio::any_io_executor ex, std::size_t capacity);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  template <class CompletionToken>
  auto async_wait_receiver_closed(CompletionToken&& token) {
    auto initiation = [state = state_](auto handler) {
      std::lock_guard lock(state->mu);
      auto node = state->watchers.park(std::move(handler), state->ex, state, state->mu);
      if (state->receiver_closed) state->watchers.grant(node, true, state->watch_settler());
    };
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, bool)>(
        std::move(initiation), token);
  }

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mu);
    if (--state->sender_handles == 0) state->close_sending();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next item; nothing once the channel has ended (sending side closed and every item delivered, or this side
  // closed). A cancelled receive throws operation_aborted and has taken nothing.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
    {
      std::lock_guard lock(state->mu);
      if (auto item = state->take()) co_return item;
      if (state->ended()) co_return std::nullopt;
    }
    auto initiation = [state](auto handler) {
      std::lock_guard lock(state->mu);
      auto node = state->receivers.park(std::move(handler), state->ex, state, state->mu);
      if (auto item = state->take()) {
        state->receivers.grant(node, std::move(item), state->receive_settler());
      } else if (state->ended()) {
        state->receivers.grant(node, std::nullopt, state->receive_settler());
      }
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(boost::system::error_code, std::optional<T>)>(
        std::move(initiation), boost::asio::use_awaitable);
  }

  // The next item if one is queued now.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return state_->take();
  }

  // The same, and when nothing is queued, `ended` says whether receive() would yield the end (see ended()), in
  // one look under the lock.
  std::optional<T> try_receive(bool& ended) {
    ended = true;
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    std::optional<T> item = state_->take();
    ended = !item && state_->ended();
    return item;
  }

  // True once receive() would yield the end: nothing queued or on its way and the sending side closed, or this
  // side closed.
  bool ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->ended();
  }

  // Drops the queued items at once; waiting and later sends fail.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      dropped = state_->close_receiving();
    }
  }

 private:
  template <class U>
  friend ChannelPair<U> make_channel(boost::asio::any_io_executor ex, std::size_t capacity);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct ChannelPair {
  ChannelSender<T> sender;
  ChannelReceiver<T> receiver;
};

// `capacity` items may wait in the channel (at least 1). `ex` serves only waiters without an executor of their own.
template <class T>
ChannelPair<T> make_channel(boost::asio::any_io_executor ex, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::move(ex), capacity);
  return ChannelPair<T>{ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace corvane::runtime
