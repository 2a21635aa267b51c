#include "runtime/runtime.hpp"

#include "runtime/context_life.hpp"
#include "runtime_fixture.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <sched.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvane::runtime {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;

TEST(Runtime, CreatesTheRequestedNumberOfThreads) {
  for (unsigned n : {1u, 3u, 8u}) {
    auto rt = Runtime::create(n);
    ASSERT_TRUE(rt.has_value());
    EXPECT_EQ((*rt)->thread_count(), n);
  }
  auto by_cores = Runtime::create(0);
  ASSERT_TRUE(by_cores.has_value());
  EXPECT_GE((*by_cores)->thread_count(), 1u);
}

// With no count given, a process held to fewer CPUs than the machine has gets that many threads, not one per
// machine CPU that would then wait for each other. The calling thread's mask stands for the process's here.
TEST(Runtime, DefaultThreadCountFollowsTheCpusThisProcessMayUse) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) first = cpu;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned counted = usable_cpu_count();
  auto rt = Runtime::create();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(counted, 1u);
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->thread_count(), 1u);
  EXPECT_EQ((*rt)->shard_count(), 1u);
  EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  auto& runtime = *rt;
  EXPECT_EQ(runtime.block_on([&]() -> asio::awaitable<int> {
    EXPECT_TRUE(runtime.in_runtime_thread());
    co_return 42;
  }()),
            42);
  EXPECT_FALSE(runtime.in_runtime_thread());
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<std::string> { co_return std::string("text"); }()), "text");
}

TEST(Runtime, BlockOnFromARuntimeThreadIsRefused) {
  auto rt = test::make_runtime(2);
  ASSERT_TRUE(rt);
  auto& runtime = *rt;
  bool refused = runtime.block_on([&]() -> asio::awaitable<bool> {
    try {
      runtime.block_on([]() -> asio::awaitable<int> { co_return 1; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesOnTheCallersExecutor) {
  auto rt = test::make_runtime();
  ASSERT_TRUE(rt);
  auto& runtime = *rt;
  auto strand = asio::make_strand(runtime.io());
  auto task = [&]() -> asio::awaitable<bool> {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    int value = co_await spawn_blocking(runtime.blocking_pool(), [&] {
      worker = std::this_thread::get_id();
      EXPECT_TRUE(runtime.blocking_pool().get_executor().running_in_this_thread());
      EXPECT_FALSE(runtime.in_runtime_thread());
      return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_NE(worker, caller);
    co_await spawn_blocking(runtime.blocking_pool(), [] {});  // void jobs too
    auto throwing = []() -> int { throw std::runtime_error("x"); };
    EXPECT_THROW(co_await spawn_blocking(runtime.blocking_pool(), throwing), std::runtime_error);
    co_return strand.running_in_this_thread();
  };
  auto done = asio::co_spawn(strand, task(), asio::use_future);
  EXPECT_TRUE(done.get());
}

// A task that blocks its thread (as a console read does) must leave the runtime's only worker free for the
// timers and streams that other tasks run meanwhile.
TEST(Runtime, TaskRunOnTheCallingThreadBlocksNoWorker) {
  auto rt = Runtime::create(1, 4);
  ASSERT_TRUE(rt.has_value());
  auto& runtime = **rt;
  const auto caller = std::this_thread::get_id();
  std::promise<void> fired;
  auto fired_future = fired.get_future();
  auto task = [&]() -> asio::awaitable<bool> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_FALSE(runtime.in_runtime_thread());
    auto timer = std::make_shared<asio::steady_timer>(runtime.executor(), std::chrono::milliseconds(20));
    timer->async_wait([timer, &fired](boost::system::error_code) { fired.set_value(); });
    // Blocks this thread, as a console read would.
    const bool in_time = fired_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    co_return in_time;
  };
  EXPECT_TRUE(runtime.run_on_this_thread(task()));
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  EXPECT_THROW(runtime.run_on_this_thread(failing()), std::runtime_error);
}

TEST(Runtime, ConnectionsAreDealtToTheShardsInTurn) {
  auto rt = test::make_runtime(3);
  ASSERT_TRUE(rt);
  auto& runtime = *rt;
  ASSERT_EQ(runtime.shard_count(), 3u);
  EXPECT_EQ(shard_executors_for(runtime.executor()).size(), 3u);

  // Each connection executor is one shard: a task there runs on that shard's one thread, which counts as the
  // runtime's own, and every shard gets its turn.
  std::set<std::size_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto ex = connection_executor(runtime.executor());
    // Named, so that what it captures outlives the coroutine, which runs after this statement.
    auto body = [&runtime]() -> asio::awaitable<std::pair<std::size_t, bool>> {
      const ShardSlot slot = this_thread_shard();
      EXPECT_NE(slot.context, nullptr);
      // Its own shard runs one job at a time already; the shared context needs a strand.
      auto here = co_await asio::this_coro::executor;
      EXPECT_EQ(serial_executor(here), here);
      EXPECT_NE(serial_executor(runtime.executor()).target<asio::strand<asio::any_io_executor>>(), nullptr);
      co_await spawn_blocking(runtime.blocking_pool(), [] {});
      // Back on the same shard after a blocking job.
      EXPECT_EQ(this_thread_shard().context, slot.context);
      co_return std::pair{slot.index, runtime.in_runtime_thread()};
    };
    auto where = asio::co_spawn(ex, body(), asio::use_future);
    auto [index, in_runtime] = where.get();
    EXPECT_TRUE(in_runtime);
    seen.insert(index);
  }
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 1, 2}));
  EXPECT_EQ(this_thread_shard().context, nullptr);
  // Off the shard's thread its executor cannot be told from a shared one: a strand is the safe answer.
  auto shard = runtime.shard_executor(0);
  EXPECT_NE(serial_executor(shard).target<asio::strand<asio::any_io_executor>>(), nullptr);

  // Any other executor gets a strand of its own, and has no shards.
  asio::io_context other;
  EXPECT_TRUE(shard_executors_for(other.get_executor()).empty());
  auto ex = connection_executor(other.get_executor());
  EXPECT_EQ(&ex.context(), &other);
  EXPECT_NE(ex.target<asio::strand<asio::any_io_executor>>(), nullptr);
}

TEST(Runtime, ADestroyedRuntimeDealsNoShards) {
  asio::any_io_executor ex;
  {
    auto rt = test::make_runtime(2);
    ASSERT_TRUE(rt);
    ex = rt->executor();
  }
  EXPECT_TRUE(shard_executors_for(ex).empty());
}

TEST(Runtime, DestroyingWithPendingWorkDoesNotHang) {
  auto rt = test::make_runtime(2);
  ASSERT_TRUE(rt);
  auto& runtime = *rt;
  for (int i = 0; i < 16; ++i) {
    // Half on the shared threads, half on the shards.
    auto ex = i % 2 == 0 ? runtime.executor() : connection_executor(runtime.executor());
    asio::co_spawn(
        ex,
        [&runtime]() -> asio::awaitable<void> {
          co_await spawn_blocking(runtime.blocking_pool(), [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer t(ex, std::chrono::hours(1));
          co_await t.async_wait(asio::use_awaitable);
        },
        asio::detached);
  }
  rt.reset();  // must stop and join promptly
  SUCCEED();
}

TEST(Runtime, DetachedWorkLeavesTheMainLoopForTheIoThreads) {
  auto rt = test::make_runtime(2);
  ASSERT_TRUE(rt);
  auto& runtime = *rt;
  const auto where = runtime.run_on_this_thread([&]() -> asio::awaitable<std::vector<bool>> {
    const auto here = co_await asio::this_coro::executor;
    const auto strand = asio::any_io_executor(asio::make_strand(here));
    co_return std::vector<bool>{runtime.is_main_loop(here.context()), detached_executor(here) == runtime.executor(),
                                detached_executor(strand) == runtime.executor()};
  }());
  EXPECT_EQ(where, (std::vector<bool>{true, true, true}));

  // Every other executor keeps its work.
  const auto shard = runtime.shard_executor(1);
  EXPECT_EQ(detached_executor(shard), shard);
  EXPECT_EQ(detached_executor(runtime.executor()), runtime.executor());
  asio::io_context other;
  const asio::any_io_executor elsewhere = other.get_executor();
  EXPECT_EQ(detached_executor(elsewhere), elsewhere);
}

// Records, when destroyed, whether the runtime's shared context had shut down by then, and hands that context a
// job as a cancellation would.
struct HandsWorkToTheIoContext {
  asio::any_io_executor strand;
  ContextLife io_life;
  std::shared_ptr<std::vector<bool>> seen;
  ~HandsWorkToTheIoContext() {
    seen->push_back(io_life.ended());
    if (!io_life.ended()) asio::post(strand, [] {});
  }
};

TEST(Runtime, TasksLeftOnTheMainLoopAreDestroyedWhileTheOtherContextsLive) {
  auto seen = std::make_shared<std::vector<bool>>();
  auto rt = test::make_runtime(2);
  ASSERT_TRUE(rt);
  auto& runtime = *rt;
  ContextLife io_life(runtime.io());
  ContextLife main_life(runtime.io());
  runtime.run_on_this_thread([&]() -> asio::awaitable<void> {
    const auto here = co_await asio::this_coro::executor;
    main_life = ContextLife(here.context());
    // Parked on the main loop when the main task ends, as a relay started there could be.
    asio::co_spawn(
        here,
        [](std::shared_ptr<HandsWorkToTheIoContext> held) -> asio::awaitable<void> {
          const auto ex = co_await asio::this_coro::executor;
          asio::steady_timer wait(ex, std::chrono::hours(1));
          co_await wait.async_wait(asio::use_awaitable);
          held.reset();
        }(std::make_shared<HandsWorkToTheIoContext>(asio::make_strand(runtime.io()), io_life, seen)),
        asio::detached);
    co_return;
  }());
  EXPECT_FALSE(io_life.ended());
  rt.reset();
  EXPECT_EQ(*seen, std::vector<bool>{false});
  // The flags outlive their contexts.
  EXPECT_TRUE(io_life.ended());
  EXPECT_TRUE(main_life.ended());
}

}  // namespace
}  // namespace corvane::runtime
