#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/watch.hpp"

#include "runtime_fixture.hpp"
#include "until.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::runtime {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::until;

TEST(StopSignal, WakesEveryWaiterOnEveryThread) {
  auto rt = test::make_runtime(8);
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    StopSignal stop(ex);
    constexpr int kWaiters = 500;
    std::atomic<int> parked{0}, woke{0};
    for (int i = 0; i < kWaiters; ++i) {
      // Half on their own strands, so waiters live on distinct executors.
      auto where = i % 2 ? asio::any_io_executor(asio::make_strand(ex)) : ex;
      asio::co_spawn(
          where,
          [&]() -> asio::awaitable<void> {
            parked.fetch_add(1);
            co_await stop.wait();
            woke.fetch_add(1);
          },
          asio::detached);
    }
    co_await until([&] { return parked.load() == kWaiters; });
    EXPECT_FALSE(stop.triggered());
    stop.trigger();
    stop.trigger();  // once triggered it stays so; a second trigger changes nothing
    co_await until([&] { return woke.load() == kWaiters; });
    EXPECT_TRUE(stop.triggered());
    co_await stop.wait();  // a late waiter returns at once
  }());
}

TEST(Watch, WakesSubscribersOnSetAndOnClose) {
  auto rt = test::make_runtime(8);
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto watch = std::make_unique<Watch<std::string>>(ex, "start");
    constexpr int kSubs = 50;
    std::atomic<int> saw_value{0}, saw_close{0}, ready{0};
    for (int i = 0; i < kSubs; ++i) {
      asio::co_spawn(
          ex,
          [&, sub = watch->subscribe()]() mutable -> asio::awaitable<void> {
            ready.fetch_add(1);
            // (The awaits stay out of && conditions: GCC 12 miscompiles a co_await there.)
            const bool changed = co_await sub.changed();
            if (changed && sub.get() == "next") saw_value.fetch_add(1);
            const bool still_open = co_await sub.changed();
            if (!still_open) saw_close.fetch_add(1);
          },
          asio::detached);
    }
    co_await until([&] { return ready.load() == kSubs; });
    watch->set("next");
    co_await until([&] { return saw_value.load() == kSubs; });
    watch.reset();  // destroying the watch closes it
    co_await until([&] { return saw_close.load() == kSubs; });
  }());
}

TEST(Watch, CoalescesUnseenChangesAndReportsThemBeforeTheClose) {
  auto rt = test::make_runtime(2);
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Watch<int> watch(ex, 0);
    auto sub = watch.subscribe();
    watch.set(1);
    watch.set(2);
    watch.close();
    watch.set(3);  // ignored after the close
    EXPECT_TRUE(co_await sub.changed());
    EXPECT_EQ(sub.get(), 2);
    EXPECT_FALSE(co_await sub.changed());
    EXPECT_FALSE(co_await sub.changed());
  }());
}

// The handler form: true at once for an unseen change, true on a later set, false once closed with nothing
// unseen, operation_aborted when cancelled; it never marks anything seen by itself.
TEST(Watch, HandlerWaitReportsUnseenChangesTheCloseAndItsCancellation) {
  asio::io_context io(1);
  Watch<int> watch(io.get_executor(), 0);
  auto sub = watch.subscribe();
  std::vector<std::pair<boost::system::error_code, bool>> got;
  auto note = [&got](boost::system::error_code ec, bool unseen) { got.emplace_back(ec, unseen); };

  sub.async_wait_unseen(note);
  io.poll();  // (run would wait: a parked wait counts as work)
  EXPECT_TRUE(got.empty());  // nothing unseen: it waits
  watch.set(1);
  io.restart();
  io.run();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].first);
  EXPECT_TRUE(got[0].second);

  sub.async_wait_unseen(note);  // still unseen: at once
  io.restart();
  io.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].second);
  EXPECT_EQ(sub.get_and_mark_seen(), 1);

  asio::cancellation_signal cancel;
  sub.async_wait_unseen(asio::bind_cancellation_slot(cancel.slot(), note));
  io.restart();
  io.poll();
  cancel.emit(asio::cancellation_type::all);
  io.run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].first, asio::error::operation_aborted);

  watch.close();
  sub.async_wait_unseen(note);
  io.restart();
  io.run();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[3].first);
  EXPECT_FALSE(got[3].second);
}

TEST(Select, FirstOfReturnsTheWinnerAndCancelsTheOther) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto long_sleep = sleep_for(1h);
    auto five = []() -> asio::awaitable<int> { co_return 5; }();
    auto r = co_await first_of(std::move(long_sleep), std::move(five));
    EXPECT_EQ(r.index(), 1u);
    if (r.index() == 1) {
      EXPECT_EQ(std::get<1>(r), 5);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10min);  // the hour-long sleep was cancelled

    // The same type on both sides is told apart by position.
    auto one = []() -> asio::awaitable<int> { co_return 1; }();
    auto two = []() -> asio::awaitable<int> {
      co_await sleep_for(1h);
      co_return 2;
    }();
    auto same = co_await first_of(std::move(one), std::move(two));
    EXPECT_EQ(same.index(), 0u);
    EXPECT_EQ(std::get<0>(same), 1);

    // An exception that finishes first is the outcome.
    auto failing = []() -> asio::awaitable<void> {
      throw std::runtime_error("bad");
      co_return;
    }();
    auto sleeping = sleep_for(1h);
    EXPECT_THROW(co_await first_of(std::move(failing), std::move(sleeping)), std::runtime_error);
  }());
}

TEST(Select, AFiredSleepAnswersTrueAndALosingOneFalseWithoutThrowing) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    const auto soon = std::chrono::steady_clock::now() + 1ms;
    EXPECT_TRUE(co_await sleep_until_fired(soon));

    // As the loser of a race it ends at once with false: the hour does not pass and nothing is thrown.
    bool answered = true;
    // The flag is a parameter: a lambda coroutine's captures die with the lambda, its parameters live in the frame.
    auto sleeping = [](bool& out) -> asio::awaitable<void> {
      const auto later = std::chrono::steady_clock::now() + 1h;
      out = co_await sleep_until_fired(later);
    }(answered);
    auto six = []() -> asio::awaitable<int> { co_return 6; }();
    auto r = co_await first_of(std::move(sleeping), std::move(six));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(answered);
  }());
}

// The waits that answer false when cancelled: true once their event happened (also when it happened before the
// wait), false without a throw as the losing side of first_of or when their caller cancels them.
TEST(Select, QuietWaitsAnswerTheirEventOrFalseWithoutThrowing) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    StopSignal stop(ex);
    auto [tx, rx] = make_channel<int>(ex, 1);

    // Losing: the flags are parameters, which live in the coroutine frame (a lambda's captures do not).
    bool stop_answer = true, closed_answer = true;
    auto stop_loses = [](StopSignal& s, bool& out) -> asio::awaitable<void> { out = co_await s.wait_fired(); }(
        stop, stop_answer);
    auto seven = []() -> asio::awaitable<int> { co_return 7; }();
    auto first = co_await first_of(std::move(stop_loses), std::move(seven));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_FALSE(stop_answer);
    auto closed_loses = [](ChannelSender<int>& t, bool& out) -> asio::awaitable<void> {
      out = co_await t.wait_receiver_closed_fired();
    }(tx, closed_answer);
    auto eight = []() -> asio::awaitable<int> { co_return 8; }();
    auto second = co_await first_of(std::move(closed_loses), std::move(eight));
    EXPECT_EQ(second.index(), 1u);
    EXPECT_FALSE(closed_answer);

    // Cancelled by its own caller while it waits: false as well.
    asio::cancellation_signal cancel;
    std::atomic<int> early{-1};
    // On a strand: the cancellation reaches it through its own executor.
    asio::co_spawn(
        asio::make_strand(ex),
        [&]() -> asio::awaitable<void> {
          const bool fired = co_await stop.wait_fired();
          early = fired ? 1 : 0;
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await sleep_for(1ms);
    cancel.emit(asio::cancellation_type::all);
    co_await until([&] { return early.load() != -1; });
    EXPECT_EQ(early.load(), 0);

    // Winning: the event wakes a parked wait, and a wait after the event answers at once.
    std::atomic<int> stop_woke{-1}, closed_woke{-1};
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          const bool fired = co_await stop.wait_fired();
          stop_woke = fired ? 1 : 0;
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&, sender = tx]() mutable -> asio::awaitable<void> {
          const bool closed = co_await sender.wait_receiver_closed_fired();
          closed_woke = closed ? 1 : 0;
        },
        asio::detached);
    co_await sleep_for(2ms);
    EXPECT_EQ(stop_woke.load(), -1);
    EXPECT_EQ(closed_woke.load(), -1);
    stop.trigger();
    rx.close();
    co_await until([&] { return stop_woke.load() != -1 && closed_woke.load() != -1; });
    EXPECT_EQ(stop_woke.load(), 1);
    EXPECT_EQ(closed_woke.load(), 1);
    EXPECT_TRUE(co_await stop.wait_fired());
    EXPECT_TRUE(co_await tx.wait_receiver_closed_fired());
  }());
}

TEST(Select, WithTimeoutAndParentCancellationReachBothSides) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto three = []() -> asio::awaitable<int> { co_return 3; }();
    EXPECT_EQ(co_await with_timeout(std::move(three), 1h), 3);
    auto long_sleep = sleep_for(1h);
    EXPECT_EQ(co_await with_timeout(std::move(long_sleep), 1ms), std::nullopt);
    // An operation that completes without waiting wins even against a zero timeout.
    auto four = []() -> asio::awaitable<int> { co_return 4; }();
    EXPECT_EQ(co_await with_timeout(std::move(four), 0ms), 4);

    // first_of nested inside first_of: the outer winner cancels both inner sides.
    StopSignal inner_stop(ex), outer_stop(ex);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(2ms);
          outer_stop.trigger();
        },
        asio::detached);
    auto inner_wait = inner_stop.wait();
    auto inner_sleep = sleep_for(1h);
    auto inner = first_of(std::move(inner_wait), std::move(inner_sleep));
    auto outer = outer_stop.wait();
    auto r = co_await first_of(std::move(inner), std::move(outer));
    EXPECT_EQ(r.index(), 1u);
  }());
}

// A timeout wait cancelled by its caller ends with operation_aborted, never as a timeout: its timer ends quietly, and
// the answer must still tell the two apart.
TEST(Select, WithTimeoutCancelledByItsCallerThrows) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    StopSignal never(ex);
    asio::cancellation_signal cancel;
    std::atomic<int> outcome{-1};  // 0 timed out, 1 a value, 2 aborted
    asio::co_spawn(
        asio::make_strand(ex),
        [&]() -> asio::awaitable<void> {
          try {
            auto waiting = never.wait();
            auto r = co_await with_timeout(std::move(waiting), 1h);
            outcome = r ? 1 : 0;
          } catch (const boost::system::system_error& e) {
            outcome = e.code() == asio::error::operation_aborted ? 2 : 3;
          }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await sleep_for(2ms);
    EXPECT_EQ(outcome.load(), -1);
    cancel.emit(asio::cancellation_type::all);
    co_await until([&] { return outcome.load() != -1; });
    EXPECT_EQ(outcome.load(), 2);
  }());
}

// Called from a pool, where the caller's executor runs jobs side by side, both sides go to one strand of it. The
// loser is cancelled and the pool runs dry once the answer is in: nothing of the race is left holding it.
TEST(Select, FirstOfOnAPoolDeliversAndLeavesNothingRunning) {
  asio::thread_pool pool(3);
  std::atomic<int> got{0};
  std::atomic<bool> threw{false};
  asio::co_spawn(
      pool.get_executor(),
      [&]() -> asio::awaitable<void> {
        auto long_sleep = sleep_for(1h);
        auto seven = []() -> asio::awaitable<int> { co_return 7; }();
        auto r = co_await first_of(std::move(long_sleep), std::move(seven));
        if (r.index() == 1) got = std::get<1>(r);
        auto failing = []() -> asio::awaitable<int> {
          co_await sleep_for(1ms);
          throw std::runtime_error("bad");
        }();
        auto sleeping = sleep_for(1h);
        try {
          auto step = first_of(std::move(sleeping), std::move(failing));
          co_await std::move(step);
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      asio::detached);
  pool.join();  // returns only when no hour-long sleep is left
  EXPECT_EQ(got.load(), 7);
  EXPECT_TRUE(threw.load());
}

}  // namespace
}  // namespace corvane::runtime
