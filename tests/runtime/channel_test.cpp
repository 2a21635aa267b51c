/*
 * Checks the bounded channel between coroutines: capacity, closing from either end, and what
 * happens to an item when a send or receive is cancelled. Most tests run one coroutine through
 * block_on, which spawns helpers on the same executor and waits for them before its locals go.
 * Races are set up with first_of or a parallel group, against a stop signal, a timer or a second
 * channel. The last tests repeat such races across 8 threads and use a ledger to prove that each
 * item arrived exactly once.
 */
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/stop_signal.hpp"

#include "runtime_fixture.hpp"
#include "until.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace corvane::runtime {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::until;

TEST(Channel, QueuedItemsSurviveTheSendersCloseThenTheEndRepeats) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Room for four, so the three sends below complete although nobody is receiving yet.
    auto [tx, rx] = make_channel<std::string>(ex, 4);
    for (const char* s : {"a", "b", "c"}) {
      std::string item = s;
      EXPECT_TRUE(co_await tx.send(std::move(item)));
    }
    tx.close();
    std::string late = "late";
    EXPECT_FALSE(co_await tx.send(std::move(late)));  // nothing enters after the close
    // Closed is not yet ended: the channel counts as ended only when no sender can add items and
    // the queue is empty.
    EXPECT_FALSE(rx.ended());
    std::vector<std::string> got;
    while (auto item = co_await rx.receive()) got.push_back(*item);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(rx.ended());
    // Receiving after the end returns empty again at once; it neither blocks nor throws.
    EXPECT_FALSE(co_await rx.receive());
  }());
}

TEST(Channel, DestroyingTheLastSenderCopyEndsTheChannel) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    // (Executors are fetched into locals: GCC 12 mishandles temporaries in a full expression with a co_await.)
    auto ex = co_await asio::this_coro::executor;
    // The two halves are moved out separately, so that the sender can die in an inner scope while
    // the receiver lives on.
    auto pair = make_channel<int>(ex, 1);
    auto rx = std::move(pair.receiver);
    {
      auto tx = std::move(pair.sender);
      // Each copy keeps the channel open by itself. After this scope only the one captured by the
      // spawned coroutine remains, and it goes when that coroutine finishes sending 2.
      auto copy = tx;
      EXPECT_TRUE(co_await tx.send(1));
      // Blocks until the receiver takes 1: the channel holds one item.
      asio::co_spawn(
          ex,
          [copy]() mutable -> asio::awaitable<void> { co_await copy.send(2); }, asio::detached);
    }
    EXPECT_EQ(co_await rx.receive(), 1);
    EXPECT_EQ(co_await rx.receive(), 2);
    // Nobody called close; the end comes from the destruction of the last sender.
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

TEST(Channel, ClosedReceiverWakesABlockedSenderWithFalseAndDropsItems) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(ex, 1);
    auto tracked = std::make_shared<int>(5);
    // The queue now holds a second reference to the integer, which makes it visible later whether
    // the queued item was destroyed.
    EXPECT_TRUE(co_await tx.send(tracked));
    // -1 while the send is waiting, 0 when it was refused, 1 when it went through.
    std::atomic<int> outcome{-1};
    std::atomic<bool> closed_seen{false};
    asio::co_spawn(
        ex,
        [&, tx]() mutable -> asio::awaitable<void> {
          const bool sent = co_await tx.send(std::make_shared<int>(6));
          outcome = sent ? 1 : 0;
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&, tx]() mutable -> asio::awaitable<void> {
          co_await tx.wait_receiver_closed();
          closed_seen = true;
        },
        asio::detached);
    // Gives both coroutines time to reach their waits, so that the close has to wake them.
    co_await sleep_for(2ms);
    EXPECT_EQ(outcome.load(), -1);  // still waiting for room
    EXPECT_FALSE(tx.receiver_closed());
    // One close must do three things: fail the blocked send, wake the wait for the receiver's
    // closing and drop what is queued.
    rx.close();
    co_await until([&] { return outcome.load() != -1 && closed_seen.load(); });
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_EQ(tracked.use_count(), 1);  // the queued item was dropped at once
    EXPECT_TRUE(tx.receiver_closed());
    EXPECT_FALSE(co_await tx.send(std::make_shared<int>(7)));
  }());
}

TEST(Channel, TrySendAndTryReceive) {
  auto rt = test::make_runtime(1);
  ASSERT_TRUE(rt);
  // No coroutine is involved: the try forms never wait, so the test thread can call them directly.
  auto [tx, rx] = make_channel<std::string>(rt->executor(), 2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_TRUE(tx.try_send(a));
  EXPECT_TRUE(tx.try_send(b));
  EXPECT_FALSE(tx.try_send(c));
  EXPECT_EQ(c, "c");  // not moved from on failure
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_TRUE(tx.try_send(c));
  EXPECT_EQ(rx.try_receive(), "b");
  EXPECT_EQ(rx.try_receive(), "c");
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  // Empty but still open, so more could come. Closing the sender on the empty queue then ends the
  // channel at once.
  EXPECT_FALSE(rx.ended());
  tx.close();
  EXPECT_TRUE(rx.ended());
}

// The one-look forms tell what the two-look ones would: a full channel from a closed one, an empty channel from an
// ended one.
TEST(Channel, OneLookTrySendAndTryReceiveTellWhyNothingMoved) {
  auto rt = test::make_runtime(1);
  ASSERT_TRUE(rt);
  using TrySend = ChannelSender<std::string>::TrySend;
  auto [tx, rx] = make_channel<std::string>(rt->executor(), 1);
  std::string a = "a", b = "b";
  // Starts with the opposite of the expected value, so a call that forgot to write it would be
  // noticed.
  bool ended = true;
  EXPECT_EQ(rx.try_receive(ended), std::nullopt);
  EXPECT_FALSE(ended);
  EXPECT_EQ(tx.try_send_status(a), TrySend::sent);
  EXPECT_EQ(tx.try_send_status(b), TrySend::full);
  EXPECT_EQ(b, "b");  // not moved from
  tx.close();
  // The channel is also still full here, with "a" in its only slot; closed takes precedence, since
  // waiting for room would be pointless.
  EXPECT_EQ(tx.try_send_status(b), TrySend::closed);
  // The last item comes with ended as false, even though nothing follows it; only the next call,
  // which finds nothing, reports the end.
  EXPECT_EQ(rx.try_receive(ended), "a");
  EXPECT_FALSE(ended);
  EXPECT_EQ(rx.try_receive(ended), std::nullopt);
  EXPECT_TRUE(ended);

  auto [tx2, rx2] = make_channel<std::string>(rt->executor(), 1);
  // Reuses b, which still holds its text because the two failed attempts left it alone.
  EXPECT_EQ(tx2.try_send_status(b), TrySend::sent);
  // Closing the receiver discards the queued "b", so the receive below finds the end and not the
  // item.
  rx2.close();
  std::string c = "c";
  EXPECT_EQ(tx2.try_send_status(c), TrySend::closed);
  EXPECT_EQ(rx2.try_receive(ended), std::nullopt);
  EXPECT_TRUE(ended);
}

// A send that loses a race has put nothing in: the stop wins while the channel is full, and the item is not delivered.
TEST(Channel, CancelledSendPutsNothingIn) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(ex, 1);
    // Fills the only slot, so the send of 2 has to wait and the stop can win.
    EXPECT_TRUE(co_await tx.send(1));
    StopSignal stop(ex);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(2ms);
          stop.trigger();
        },
        asio::detached);
    auto sending = tx.send(2);
    auto stopping = stop.wait();
    // The index follows the argument order: 0 is the send, 1 the stop.
    auto r = co_await first_of(std::move(sending), std::move(stopping));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(co_await rx.receive(), 1);
    EXPECT_EQ(rx.try_receive(), std::nullopt);  // the freed slot did not go to the cancelled send
    // Proves that the cancelled send left no claim on the slot: a new send gets it without anyone
    // receiving first.
    EXPECT_TRUE(co_await tx.send(3));
    EXPECT_EQ(co_await rx.receive(), 3);
    tx.close();
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

// The token form of send joins a group of plain operations: a timer that fires first cancels it with nothing put
// in, room lets it through, and a closed receiver fails it.
TEST(Channel, AsyncSendInAGroupWithATimer) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(ex, 1);
    EXPECT_TRUE(co_await tx.send(1));
    const auto first_done = asio::experimental::wait_for_one();
    {
      asio::steady_timer timer(ex, 5ms);
      // With the deferred token nothing starts yet; both operations begin when the group is
      // awaited.
      auto sending = tx.async_send(2, asio::deferred);
      auto sleeping = timer.async_wait(asio::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(sending), std::move(sleeping));
      auto outcome = co_await group.async_wait(first_done, asio::use_awaitable);
      // order lists the operations by completion, 0 for the send and 1 for the timer. The other
      // values keep the order of the group: the send's error and result, then the timer's error.
      const auto& [order, send_error, sent, timer_error] = outcome;
      EXPECT_EQ(order[0], 1u);
      EXPECT_FALSE(timer_error);
      // A cancelled send reports the abort and false together, and the caller may rely on the item
      // not being in the channel.
      EXPECT_EQ(send_error, asio::error::operation_aborted);
      EXPECT_FALSE(sent);
    }
    EXPECT_EQ(co_await rx.receive(), 1);
    EXPECT_EQ(rx.try_receive(), std::nullopt);  // the timed-out item never entered
    {
      // An hour cannot win against a send that finds a free slot, so here the timer is the side
      // that gets cancelled.
      asio::steady_timer timer(ex, std::chrono::hours(1));
      auto sending = tx.async_send(3, asio::deferred);
      auto sleeping = timer.async_wait(asio::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(sending), std::move(sleeping));
      auto outcome = co_await group.async_wait(first_done, asio::use_awaitable);
      const auto& [order, send_error, sent, timer_error] = outcome;
      EXPECT_EQ(order[0], 0u);
      EXPECT_FALSE(send_error);
      EXPECT_TRUE(sent);
      EXPECT_EQ(timer_error, asio::error::operation_aborted);
    }
    EXPECT_EQ(co_await rx.receive(), 3);
    rx.close();
    auto refused = tx.async_send(4, asio::use_awaitable);
    // A closed receiver shows up as false, not as an exception, just as with the plain send.
    EXPECT_FALSE(co_await std::move(refused));
  }());
}

// The stop's wake-up is granted before the item (or the slot), to the same first_of: the stop wins and what was
// already handed to the losing side goes back to the channel.
TEST(Channel, ItemOrSlotGrantedToACancelledSideGoesBack) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The pause before each stop grows from 0 to 490 microseconds over the rounds, so the stop
    // falls at different moments of the other coroutine's start and wait.
    for (int round = 0; round < 50; ++round) {
      auto [tx, rx] = make_channel<int>(ex, 1);
      // Receive side.
      {
        StopSignal stop(ex);
        std::atomic<int> outcome{-1};
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              auto r = co_await first_of(rx.receive(), stop.wait());
              outcome = static_cast<int>(r.index());
            },
            asio::detached);
        co_await sleep_for(std::chrono::microseconds(round * 10));
        // The order matters: the stop comes first and the item right behind it, while the receive
        // may still be registered as waiting.
        stop.trigger();
        EXPECT_TRUE(co_await tx.send(round));
        co_await until([&] { return outcome.load() != -1; });
        EXPECT_EQ(outcome.load(), 1);
        // The losing receive may already have been handed the item, so finding it here shows that
        // it was put back.
        EXPECT_EQ(rx.try_receive(), round);
      }
      // Send side: the channel is full, the receiver frees a slot right after the stop.
      {
        EXPECT_TRUE(co_await tx.send(-1));
        StopSignal stop(ex);
        std::atomic<int> outcome{-1};
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              auto sending = tx.send(-2);
              auto stopping = stop.wait();
              auto r = co_await first_of(std::move(sending), std::move(stopping));
              outcome = static_cast<int>(r.index());
            },
            asio::detached);
        co_await sleep_for(std::chrono::microseconds(round * 10));
        stop.trigger();
        // Frees the slot just after the stop, when it can still be granted to the send that is
        // losing.
        EXPECT_EQ(rx.try_receive(), -1);
        co_await until([&] { return outcome.load() != -1; });
        EXPECT_EQ(outcome.load(), 1);
        // The -2 must not have entered, whether or not its send was granted the slot for a moment.
        EXPECT_EQ(rx.try_receive(), std::nullopt);
        int next = round;
        EXPECT_TRUE(tx.try_send(next));  // the returned slot is free again
        EXPECT_EQ(rx.try_receive(), round);
      }
    }
  }());
}

// Collects received values from several threads under a lock, then checks them as a whole; arrival
// order is not kept as a requirement.
struct Ledger {
  std::mutex mu;
  std::vector<int> seen;
  void add(int v) {
    std::lock_guard lock(mu);
    seen.push_back(v);
  }
  // Every value in [0, n) exactly once.
  void expect_each_once(int n) {
    std::lock_guard lock(mu);
    std::vector<int> count(static_cast<std::size_t>(n), 0);
    for (int v : seen) {
      // A value out of range is reported and skipped, as counting it would write outside the
      // vector.
      if (v < 0 || v >= n) {
        ADD_FAILURE() << "unexpected item " << v;
        continue;
      }
      ++count[static_cast<std::size_t>(v)];
    }
    // A count of 0 means a lost item, 2 or more a doubled one.
    for (int i = 0; i < n; ++i) EXPECT_EQ(count[static_cast<std::size_t>(i)], 1) << "item " << i;
  }
};

// Thousands of receives raced against short timers on 8 threads: no item is lost or doubled.
TEST(Channel, ReceiveRacedAgainstTimersLosesNothing) {
  auto rt = test::make_runtime(8);
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kProducers = 4, kPerProducer = 1500, kConsumers = 4;
    // Only two slots for four producers, so sends often block and freed slots are handed over
    // under load.
    auto pair = make_channel<int>(ex, 2);
    auto rx = std::make_shared<ChannelReceiver<int>>(std::move(pair.receiver));
    Ledger ledger;
    std::atomic<int> timeouts{0}, consumers_done{0};
    for (int p = 0; p < kProducers; ++p) {
      asio::co_spawn(
          ex,
          [tx = pair.sender, p]() mutable -> asio::awaitable<void> {
            // Each producer has its own range, which makes all 6000 values distinct: producer 2
            // sends 3000 to 4499.
            for (int i = 0; i < kPerProducer; ++i) co_await tx.send(p * kPerProducer + i);
          },
          asio::detached);
    }
    // Left in place, this copy would keep the channel open and the consumers would never see the
    // end.
    pair.sender = {};  // the producers hold the only senders now
    for (int c = 0; c < kConsumers; ++c) {
      asio::co_spawn(
          ex,
          [&, rx, c]() -> asio::awaitable<void> {
            // A fixed seed per consumer repeats the same delays on each run; the interleaving of
            // threads still varies.
            std::minstd_rand rng(static_cast<unsigned>(c + 1));
            for (;;) {
              auto receiving = rx->receive();
              auto sleeping = sleep_for(std::chrono::microseconds(rng() % 40));
              auto r = co_await first_of(std::move(receiving), std::move(sleeping));
              // The timer, 0 to 39 microseconds long, won. The cancelled receive must have left
              // any item in the channel for a later attempt.
              if (r.index() == 1) {
                timeouts.fetch_add(1);
                continue;
              }
              auto item = std::get<0>(std::move(r));
              // The receive won but brought nothing, which means that the channel has ended.
              if (!item) break;
              ledger.add(*item);
            }
            consumers_done.fetch_add(1);
          },
          asio::detached);
    }
    // The consumers use the ledger and counters by reference, so this frame must not end before
    // they do.
    co_await until([&] { return consumers_done.load() == kConsumers; });
    ledger.expect_each_once(kProducers * kPerProducer);
    RecordProperty("timeouts", timeouts.load());
  }());
}

// Two channels raced against each other: whichever receive loses keeps its item in its channel.
TEST(Channel, ReceiveRacedAgainstAnotherReceiveLosesNothing) {
  auto rt = test::make_runtime(8);
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr int kPerChannel = 2500;
    auto a = make_channel<int>(ex, 1);
    auto b = make_channel<int>(ex, 3);
    // Takes the sender over completely, so its channel ends as soon as the producer has sent its
    // last value. The bases 0 and 2500 keep the two ranges apart.
    auto spawn_producer = [&](ChannelSender<int> tx, int base) {
      asio::co_spawn(
          ex,
          [tx = std::move(tx), base]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < kPerChannel; ++i) co_await tx.send(base + i);
          },
          asio::detached);
    };
    spawn_producer(std::move(a.sender), 0);
    spawn_producer(std::move(b.sender), kPerChannel);
    Ledger ledger;
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      if (a_open && b_open) {
        auto r = co_await first_of(a.receiver.receive(), b.receiver.receive());
        // Moving the item out does not change which alternative r holds, so its index can still be
        // read below to tell which channel ended.
        auto item = r.index() == 0 ? std::get<0>(std::move(r)) : std::get<1>(std::move(r));
        if (item) {
          ledger.add(*item);
        } else {
          (r.index() == 0 ? a_open : b_open) = false;
        }
      } else {
        // An ended channel answers at once with nothing, so it is left out of the race and only
        // the open one is drained.
        auto& rx = a_open ? a.receiver : b.receiver;
        auto item = co_await rx.receive();
        if (item) {
          ledger.add(*item);
        } else {
          (a_open ? a_open : b_open) = false;
        }
      }
    }
    ledger.expect_each_once(2 * kPerChannel);
  }());
}

}  // namespace
}  // namespace corvane::runtime
