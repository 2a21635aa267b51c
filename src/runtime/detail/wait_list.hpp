#pragma once
// The parking lot shared by every primitive here: a FIFO of suspended operations guarded by the owner's mutex.
//
// An operation moves queued -> granted -> finished. Granting (under the owner's lock) only posts a settle step to the
// waiter's own executor (through its shard's turn queue when granted there), so nobody is resumed inside the caller
// of release/send/trigger. The settle step hands the
// value over unless cancellation reached the waiter after the grant; then the owner takes the value back (a permit to
// the next waiter, an item back to the front of the queue). A queued waiter that is cancelled is simply unlinked and
// completes with operation_aborted, having taken nothing.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/turn.hpp"

#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace corvane::runtime::detail {

template <class R, class Payload = std::monostate>
class WaitList {
 public:
  enum class Phase : std::uint8_t { queued, granted, finished };
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, R)>;
  struct Node;
  using NodePtr = std::shared_ptr<Node>;

  struct Node {
    Handler handler;
    boost::asio::any_io_executor executor;  // the handler's own executor; tracks work while parked
    Payload payload{};
    std::optional<R> value;
    Phase phase = Phase::queued;
    bool cancel_requested = false;
    typename std::list<NodePtr>::iterator pos{};
  };

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  const NodePtr& front() const { return nodes_.front(); }

  // Under `mu`: parks `handler` at the back. Its cancellation slot, if connected, unlinks it again. `owner` keeps
  // the mutex and this list alive for as long as the slot may call back.
  template <class H>
  NodePtr park(H&& handler, const boost::asio::any_io_executor& fallback, std::shared_ptr<void> owner,
               std::mutex& mu, Payload payload = {}) {
    auto node = std::make_shared<Node>();
    node->executor = boost::asio::prefer(boost::asio::get_associated_executor(handler, fallback),
                                         boost::asio::execution::outstanding_work.tracked);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    Handler erased(std::forward<H>(handler));
    node->handler.swap(erased);  // (its move assignment recurses in this Asio version)
    node->payload = std::move(payload);
    nodes_.push_back(node);
    node->pos = std::prev(nodes_.end());
    if (slot.is_connected()) {
      slot.template emplace<Canceller>(std::move(owner), &mu, this, std::weak_ptr<Node>(node));
    }
    return node;
  }

  // Under the owner's lock: takes `node` out of the queue and grants it `value`; `settle(node)` then runs on the
  // node's executor and must call WaitList::settle.
  template <class Settle>
  void grant(const NodePtr& node, R value, Settle settle) {
    nodes_.erase(node->pos);
    node->phase = Phase::granted;
    node->value.emplace(std::move(value));
    post_turn(node->executor, [node, settle = std::move(settle)]() mutable { settle(node); });
  }

  template <class Settle>
  void grant_front(R value, Settle settle) {
    NodePtr node = nodes_.front();
    grant(node, std::move(value), std::move(settle));
  }

  template <class Settle>
  void grant_all(const R& value, const Settle& settle) {
    while (!nodes_.empty()) grant_front(value, settle);
  }

  // On the node's executor. Under `mu`, either delivers the granted value (`deliver(node, value&)` may adjust it) or,
  // when cancellation arrived after the grant, returns it to the owner (`give_back(node, value&&)`); then completes.
  template <class Deliver, class GiveBack>
  static void settle(std::mutex& mu, const NodePtr& node, Deliver&& deliver, GiveBack&& give_back) {
    std::unique_lock lock(mu);
    R value = std::move(*node->value);
    node->value.reset();
    node->phase = Phase::finished;
    Handler handler = std::move(node->handler);
    if (node->cancel_requested) {
      give_back(*node, std::move(value));
      lock.unlock();
      std::move(handler)(boost::asio::error::operation_aborted, R{});
      return;
    }
    deliver(*node, value);
    lock.unlock();
    std::move(handler)(boost::system::error_code{}, std::move(value));
  }

  static void settle_plain(std::mutex& mu, const NodePtr& node) {
    settle(mu, node, [](Node&, R&) {}, [](Node&, R&&) {});
  }

 private:
  struct Canceller {
    Canceller(std::shared_ptr<void> owner, std::mutex* mu, WaitList* list, std::weak_ptr<Node> node)
        : owner_(std::move(owner)), mu_(mu), list_(list), node_(std::move(node)) {}

    void operator()(boost::asio::cancellation_type_t) {
      NodePtr node = node_.lock();
      if (!node) return;
      std::unique_lock lock(*mu_);
      if (node->phase == Phase::queued) {
        list_->nodes_.erase(node->pos);
        node->phase = Phase::finished;
        Handler handler = std::move(node->handler);
        [[maybe_unused]] Payload dropped = std::move(node->payload);  // destroyed outside the lock
        lock.unlock();
        boost::asio::post(node->executor, [handler = std::move(handler)]() mutable {
          std::move(handler)(boost::asio::error::operation_aborted, R{});
        });
      } else if (node->phase == Phase::granted) {
        node->cancel_requested = true;
      }
    }

    std::shared_ptr<void> owner_;
    std::mutex* mu_;
    WaitList* list_;
    std::weak_ptr<Node> node_;
  };

  std::list<NodePtr> nodes_;
};

}  // namespace corvane::runtime::detail
