#include "runtime/blocking_job.hpp"

#include "runtime/select.hpp"
#include "runtime_fixture.hpp"
#include "until.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace corvane::runtime {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;

// Counts live copies, to see where a result ends.
struct Tracked {
  std::shared_ptr<std::atomic<int>> alive;
  explicit Tracked(std::shared_ptr<std::atomic<int>> a) : alive(std::move(a)) { ++*alive; }
  Tracked(const Tracked& o) : alive(o.alive) { ++*alive; }
  Tracked(Tracked&& o) noexcept : alive(o.alive) { ++*alive; }
  ~Tracked() { --*alive; }
};

TEST(SpawnBlockingCancellable, ValueVoidAndExceptionOnTheCallersExecutor) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  auto& runtime = *rt;
  auto strand = asio::make_strand(runtime.io());
  auto task = [&]() -> asio::awaitable<bool> {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    auto job = [&] {
      worker = std::this_thread::get_id();
      EXPECT_TRUE(runtime.blocking_pool().get_executor().running_in_this_thread());
      return 7;
    };
    const int value = co_await spawn_blocking_cancellable(runtime.blocking_pool(), job);
    EXPECT_EQ(value, 7);
    EXPECT_NE(worker, caller);
    bool ran = false;
    auto void_job = [&ran] { ran = true; };
    co_await spawn_blocking_cancellable(runtime.blocking_pool(), void_job);
    EXPECT_TRUE(ran);
    auto throwing = []() -> int { throw std::runtime_error("x"); };
    EXPECT_THROW(co_await spawn_blocking_cancellable(runtime.blocking_pool(), throwing), std::runtime_error);
    co_return strand.running_in_this_thread();
  };
  auto done = asio::co_spawn(strand, task(), asio::use_future);
  EXPECT_TRUE(done.get());
}

// The caller leaves while the job still runs; the job ends later on its own, and its result dies with it.
TEST(SpawnBlockingCancellable, ACancelledWaitLeavesWhileTheJobRuns) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  auto& runtime = *rt;
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto job = [&, released, alive] {
    started = true;
    released.wait();
    finished = true;
    return Tracked(alive);
  };
  const bool timed_out = runtime.block_on([&]() -> asio::awaitable<bool> {
    const std::chrono::steady_clock::duration patience = std::chrono::milliseconds(30);
    auto waiting = spawn_blocking_cancellable(runtime.blocking_pool(), job);
    auto outcome = co_await with_timeout(std::move(waiting), patience);
    co_return !outcome.has_value();
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(finished.load());  // the caller did not wait for the job
  release.set_value();
  runtime.block_on(test::until([&] { return finished.load() && alive->load() == 0; }));
  EXPECT_TRUE(started.load());
}

TEST(SpawnBlockingCancellable, AWaitCancelledBeforeItBeginsRunsNothing) {
  auto rt = test::make_runtime(2);
  ASSERT_TRUE(rt);
  auto& runtime = *rt;
  std::atomic<bool> ran{false};
  std::optional<bool> aborted;
  auto job = [&ran] { ran = true; };
  runtime.block_on([&]() -> asio::awaitable<void> {
    // The caller is already cancelled (its sleep was ended by the timeout) when it asks for the job.
    auto caller = [&]() -> asio::awaitable<void> {
      bool cancelled = false;
      const std::chrono::steady_clock::duration long_sleep = std::chrono::seconds(30);
      try {
        co_await sleep_for(long_sleep);
      } catch (const boost::system::system_error&) {
        cancelled = true;
      }
      if (!cancelled) co_return;
      try {
        co_await spawn_blocking_cancellable(runtime.blocking_pool(), job);
        aborted = false;
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
      }
    };
    const std::chrono::steady_clock::duration patience = std::chrono::milliseconds(10);
    auto calling = caller();
    co_await with_timeout(std::move(calling), patience);
  }());
  ASSERT_TRUE(aborted.has_value());
  EXPECT_TRUE(*aborted);
  runtime.block_on(sleep_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(ran.load());
}

// A pool that outlives the runtime (the wire's own) may end a job after the runtime is gone. The caller still
// waiting then goes with its runtime, and the job's end hands nothing to the contexts that are gone.
TEST(SpawnBlockingCancellable, ACallerWaitingWhenItsRuntimeGoesIsDestroyedWithIt) {
  auto pool = std::make_unique<asio::thread_pool>(1);
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> resumed{false};
  auto job = [&started, &finished, released] {
    started = true;
    released.wait();
    finished = true;
    return 7;
  };
  {
    auto rt = test::make_runtime(2);
    ASSERT_TRUE(rt);
    auto caller = [](asio::thread_pool& pool, decltype(job) job, [[maybe_unused]] Tracked held,
                     std::atomic<bool>& resumed) -> asio::awaitable<void> {
      co_await spawn_blocking_cancellable(pool, std::move(job));
      resumed = true;
    };
    for (const asio::any_io_executor& where : {rt->executor(), rt->shard_executor(0)}) {
      asio::co_spawn(where, caller(*pool, job, Tracked(alive), resumed), asio::detached);
    }
    for (int i = 0; i < 500 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(started.load());
  }
  EXPECT_EQ(alive->load(), 0);  // both callers went with the runtime, not with the job
  release.set_value();
  pool->join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(resumed.load());
}

}  // namespace
}  // namespace corvane::runtime
