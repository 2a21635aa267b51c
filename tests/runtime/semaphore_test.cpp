#include "runtime/async_mutex.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/select.hpp"
#include "runtime/stop_signal.hpp"

#include "runtime_fixture.hpp"
#include "until.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::runtime {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::until;

TEST(AsyncSemaphore, ServesWaitersInArrivalOrder) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore sem(ex, 1);
    auto held = sem.try_acquire();
    EXPECT_TRUE(held);
    std::mutex mu;
    std::vector<int> order;
    StopSignal all_done(ex);
    std::atomic<int> finished{0};
    constexpr int kWaiters = 20;
    for (int i = 0; i < kWaiters; ++i) {
      // Each waiter is spawned only once the previous one is parked, so arrival order is known.
      co_await until([&] { return sem.waiting() == static_cast<std::size_t>(i); });
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto permit = co_await sem.acquire();
            {
              std::lock_guard lock(mu);
              order.push_back(i);
            }
            co_await sleep_for(100us);
            permit.reset();
            if (finished.fetch_add(1) + 1 == kWaiters) all_done.trigger();
          },
          asio::detached);
    }
    held->release();
    co_await all_done.wait();
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(sem.available(), 1u);
  }());
}

TEST(AsyncSemaphore, TimedAcquireTimesOutWithoutLeakingAPermit) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore sem(ex, 2);
    auto a = co_await sem.acquire_for(0ms);  // a free permit is taken even with no time to wait
    auto b = co_await sem.acquire_for(-5ms);
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(co_await sem.acquire_for(0ms));
    EXPECT_FALSE(co_await sem.acquire_for(5ms));
    EXPECT_EQ(sem.available(), 0u);
    a->release();
    b.reset();
    EXPECT_EQ(sem.available(), 2u);
    // A deadline beyond the clock's range waits without one.
    auto c = co_await sem.acquire_for(std::chrono::steady_clock::duration::max());
    EXPECT_TRUE(c);
  }());
}

TEST(AsyncSemaphore, CloseWakesWaitersWithNothingAndRefusesLaterAcquisitions) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore sem(ex, 0);
    std::atomic<int> woke_empty{0};
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            if (!co_await sem.acquire()) woke_empty.fetch_add(1);
          },
          asio::detached);
    }
    co_await sleep_for(2ms);
    sem.close();
    co_await until([&] { return woke_empty.load() == 5; });
    EXPECT_FALSE(co_await sem.acquire());
    EXPECT_FALSE(co_await sem.acquire_for(1s));
    EXPECT_FALSE(sem.try_acquire());
  }());
}

TEST(AsyncSemaphore, PermitsOutliveTheSemaphoreAndForgetDropsOne) {
  auto rt = test::make_runtime(1);
  ASSERT_TRUE(rt);
  std::optional<SemaphorePermit> kept;
  {
    AsyncSemaphore sem(rt->executor(), 2);
    kept = sem.try_acquire();
    auto forgotten = sem.try_acquire();
    ASSERT_TRUE(forgotten);
    forgotten->forget();
    EXPECT_EQ(sem.available(), 0u);
    sem.add_permits(3);
    EXPECT_EQ(sem.available(), 3u);
  }
  kept.reset();  // gives back into state kept alive by the permit
  SUCCEED();
}

// Many timed acquisitions racing releases on 8 threads: whatever wins, every permit comes back.
TEST(AsyncSemaphore, TimedAcquireRacesNeverLeakPermits) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    constexpr std::size_t kPermits = 3;
    AsyncSemaphore sem(ex, kPermits);
    std::atomic<int> done{0};
    std::atomic<int> inside{0};
    std::atomic<bool> over{false};
    constexpr int kTasks = 64;
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          ex,
          [&, t]() -> asio::awaitable<void> {
            std::minstd_rand rng(static_cast<unsigned>(t));
            for (int i = 0; i < 100; ++i) {
              const std::chrono::microseconds wait(rng() % 60);
              auto p = co_await sem.acquire_for(wait);
              if (p) {
                if (inside.fetch_add(1) + 1 > static_cast<int>(kPermits)) over = true;
                const std::chrono::microseconds hold(rng() % 30);
                co_await sleep_for(hold);
                inside.fetch_sub(1);
              }
            }
            done.fetch_add(1);
          },
          asio::detached);
    }
    co_await until([&] { return done.load() == kTasks; });
    EXPECT_FALSE(over.load());
    EXPECT_EQ(sem.available(), kPermits);
  }());
}

// Free permits are taken and given back without the lock while others park for them: threads that only try and
// coroutines that wait race for few permits; nobody gets in beyond the limit, no waiter is left parked and every
// permit comes back.
TEST(AsyncSemaphore, TriesAndWaitsRacingAcrossThreadsLoseNoPermitAndNoWaiter) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  for (const std::size_t permits : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    rt->block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      AsyncSemaphore sem(ex, permits);
      std::atomic<int> inside{0};
      std::atomic<bool> over{false};
      std::atomic<int> waits_done{0};
      std::atomic<int> tries_taken{0};
      auto enter = [&] {
        if (inside.fetch_add(1) + 1 > static_cast<int>(permits)) over = true;
      };
      constexpr int kWaiters = 16;
      constexpr int kWaitRounds = 200;
      // The triers hold each permit for a moment, so waiters find none free and park.
      std::atomic<bool> stop{false};
      std::vector<std::jthread> triers;
      // Stops and joins the triers however this test ends.
      struct Stopper {
        std::atomic<bool>& stop;
        std::vector<std::jthread>& threads;
        ~Stopper() {
          stop = true;
          threads.clear();
        }
      } stopper{stop, triers};
      for (int t = 0; t < 4; ++t) {
        triers.emplace_back([&] {
          while (!stop.load()) {
            auto p = sem.try_acquire();
            if (!p) continue;
            enter();
            tries_taken.fetch_add(1);
            std::this_thread::yield();
            inside.fetch_sub(1);
          }
        });
      }
      for (int t = 0; t < kWaiters; ++t) {
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              for (int i = 0; i < kWaitRounds; ++i) {
                auto p = co_await sem.acquire();
                if (!p) continue;
                enter();
                auto here = co_await asio::this_coro::executor;
                auto pass = asio::post(here, asio::use_awaitable);
                co_await std::move(pass);
                inside.fetch_sub(1);
                // Half the permits go back through release(), half through the destructor.
                if (i % 2 == 0) p->release();
              }
              waits_done.fetch_add(1);
            },
            asio::detached);
      }
      co_await until([&] { return waits_done.load() == kWaiters; });
      // On a loaded machine the waiters can finish before any trier thread was scheduled: the race is only
      // judged once a try has won a permit.
      co_await until([&] { return tries_taken.load() > 0; });
      stop = true;
      triers.clear();
      EXPECT_FALSE(over.load()) << permits;
      EXPECT_GT(tries_taken.load(), 0) << permits;
      EXPECT_EQ(sem.waiting(), 0u) << permits;
      EXPECT_EQ(sem.available(), permits);
      // The count still works both ways after the race: all permits can be taken, then none.
      std::vector<SemaphorePermit> all;
      for (std::size_t i = 0; i < permits; ++i) {
        auto p = sem.try_acquire();
        EXPECT_TRUE(p) << permits;
        if (p) all.push_back(std::move(*p));
      }
      EXPECT_FALSE(sem.try_acquire()) << permits;
    }());
  }
}

TEST(AsyncSemaphore, CancelledAcquireLeavesTheQueue) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore sem(ex, 0);
    StopSignal stop(ex);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(2ms);
          stop.trigger();
        },
        asio::detached);
    auto r = co_await (sem.acquire() || stop.wait());
    EXPECT_EQ(r.index(), 1u);
    sem.add_permits(1);
    EXPECT_EQ(sem.available(), 1u);  // the cancelled waiter did not swallow it
    auto p = co_await sem.acquire();
    EXPECT_TRUE(p);
  }());
}

// The stop's wake-up and the permit are granted in that order to the same first_of: the stop wins, and the permit
// already handed to the losing acquire must come back.
TEST(AsyncSemaphore, PermitGrantedToACancelledWaiterIsReturned) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 50; ++round) {
      AsyncSemaphore sem(ex, 0);
      StopSignal stop(ex);
      std::atomic<int> outcome{-1};
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto r = co_await first_of(sem.acquire(), stop.wait());
            outcome = static_cast<int>(r.index());
          },
          asio::detached);
      co_await until([&] { return sem.waiting() == 1; });
      stop.trigger();
      sem.add_permits(1);
      co_await until([&] { return outcome.load() != -1; });
      EXPECT_EQ(outcome.load(), 1);
      EXPECT_EQ(sem.available(), 1u);
    }
  }());
}

TEST(AsyncMutex, KeepsCriticalSectionsExclusiveAcrossAwaits) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mu(ex);
    int counter = 0;  // guarded by mu only
    std::atomic<int> holders{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> done{0};
    constexpr int kTasks = 16, kRounds = 50;
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              auto guard = co_await mu.lock();
              if (holders.fetch_add(1) != 0) overlap = true;
              const int seen = counter;
              co_await sleep_for(std::chrono::microseconds(i % 3));
              counter = seen + 1;
              holders.fetch_sub(1);
            }
            done.fetch_add(1);
          },
          asio::detached);
    }
    co_await until([&] { return done.load() == kTasks; });
    auto guard = co_await mu.lock();
    EXPECT_EQ(counter, kTasks * kRounds);
    EXPECT_FALSE(overlap.load());
    EXPECT_FALSE(mu.try_lock());
    guard.unlock();
    EXPECT_TRUE(mu.try_lock());
  }());
}

}  // namespace
}  // namespace corvane::runtime
