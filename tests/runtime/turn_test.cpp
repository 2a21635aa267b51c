/*
 * Checks when and where queued steps run: later than the call that queued them, in order on one
 * shard, a bounded number per drain, and posted normally when the caller is not on the target
 * shard. Test bodies hand work to a shard and block on futures until it is done. The logs and
 * counters they share need no lock, because one shard's thread writes them and the test reads them
 * after such a wait.
 */
#include "runtime/turn.hpp"

#include "runtime_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::runtime {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;

// Runs `fn` on `ex` and waits for it.
void run_on(const asio::any_io_executor& ex, std::function<void()> fn) {
  // The job captures this frame by reference, which holds because the wait below outlasts it.
  // Don't call this from the only thread serving `ex`: it would wait for itself.
  std::promise<void> done;
  asio::post(ex, [&] {
    fn();
    done.set_value();
  });
  done.get_future().get();
}

TEST(Turn, StepsOfAShardRunLaterInOrderAndLetTheLoopInAtTheBound) {
  auto rt = test::make_runtime(2);
  ASSERT_TRUE(rt);
  const auto shard = rt->shard_executor(0);
  // Three times the drain bound, so the chain can't finish within a single drain.
  constexpr int kChain = 3 * static_cast<int>(kTurnDrainSteps);
  std::vector<std::string> log;
  int chained = 0;
  // Stays -1 if the posted job never runs, which the check for at least 0 catches.
  int chained_when_posted_ran = -1;
  std::promise<void> chain_done;
  std::function<void()> next = [&] {
    if (++chained == kChain) {
      chain_done.set_value();
      return;
    }
    post_turn(shard, next);
  };
  run_on(shard, [&] {
    post_turn(shard, [&] { log.push_back("first"); });
    post_turn(shard, [&] { log.push_back("second"); });
    log.push_back("caller");  // never inside the call that queued them
    post_turn(shard, next);
    // Posted as usual: it runs once a drain reaches its bound, not after the whole chain.
    asio::post(shard, [&] { chained_when_posted_ran = chained; });
  });
  chain_done.get_future().get();
  // The chain signals from inside its last step. One more job on the shard makes sure that step
  // has returned before the locals are read and destroyed.
  run_on(shard, [] {});
  EXPECT_EQ(log, (std::vector<std::string>{"caller", "first", "second"}));
  EXPECT_EQ(chained, kChain);
  EXPECT_GE(chained_when_posted_ran, 0);
  EXPECT_LT(chained_when_posted_ran, kChain);
}

TEST(Turn, CoroutinesTakingTurnsInterleave) {
  auto rt = test::make_runtime(1);
  ASSERT_TRUE(rt);
  const auto shard = rt->shard_executor(0);
  std::vector<std::string> log;
  // The name is a parameter, so it lives in the coroutine frame; `player` itself must outlive both
  // coroutines, which the two get() calls ensure.
  auto player = [&log](std::string name) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      log.push_back(name + std::to_string(i));
      auto turn = yield_turn();
      co_await std::move(turn);
    }
  };
  std::future<void> a;
  std::future<void> b;
  // Both are spawned within one job, so neither can take its second turn before the other is
  // queued.
  run_on(shard, [&] {
    a = asio::co_spawn(shard, player("a"), asio::use_future);
    b = asio::co_spawn(shard, player("b"), asio::use_future);
  });
  a.get();
  b.get();
  EXPECT_EQ(log, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

TEST(Turn, StepsFromOtherThreadsOrForOtherExecutorsArePostedAsUsual) {
  auto rt = test::make_runtime(2);
  ASSERT_TRUE(rt);
  const auto shard = rt->shard_executor(0);
  // From a thread that serves no shard.
  std::promise<bool> off_thread;
  post_turn(shard, [&] { off_thread.set_value(this_thread_shard().context == &shard.context()); });
  EXPECT_TRUE(off_thread.get_future().get());
  // For a strand over the shard, from the shard's own thread: the strand keeps its own order.
  const asio::any_io_executor strand = asio::make_strand(shard);
  std::promise<bool> in_strand;
  run_on(shard, [&] {
    post_turn(strand, [&] {
      in_strand.set_value(strand.target<asio::strand<asio::any_io_executor>>()->running_in_this_thread());
    });
  });
  EXPECT_TRUE(in_strand.get_future().get());
  // For another shard, from this one: runs on that shard's thread.
  const auto other = rt->shard_executor(1);
  std::promise<bool> on_other;
  run_on(shard, [&] { post_turn(other, [&] { on_other.set_value(this_thread_shard().context == &other.context()); }); });
  EXPECT_TRUE(on_other.get_future().get());
}

TEST(Turn, AStepThatThrowsLeavesTheRestToRun) {
  auto rt = test::make_runtime(1);
  ASSERT_TRUE(rt);
  const auto shard = rt->shard_executor(0);
  std::promise<void> after;
  run_on(shard, [&] {
    post_turn(shard, [] { throw std::runtime_error("step failed"); });
    post_turn(shard, [&] { after.set_value(); });
  });
  // Hangs if the throwing step took the rest of the queue with it.
  after.get_future().get();
}

TEST(Turn, StepsNeverRunAreDestroyedWithTheRuntime) {
  auto rt = test::make_runtime(1);
  ASSERT_TRUE(rt);
  const auto shard = rt->shard_executor(0);
  auto kept = std::make_shared<int>(0);
  std::weak_ptr<int> watch = kept;
  bool ran = false;
  run_on(shard, [&] {
    // The closure takes the last strong reference, so `watch` expires only when the unrun step is
    // destroyed.
    post_turn(shard, [kept = std::move(kept), &ran] { ran = true; });
    rt->stop();  // the queued drain never runs
  });
  rt.reset();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::runtime
