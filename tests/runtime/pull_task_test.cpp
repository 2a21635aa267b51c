// A pull task: its operation's result waits for the next wait, a waker ends a wait without taking it, a cancelled
// wait takes nothing while the operation goes on, and dropping the task cancels the operation.
#include "runtime/pull_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "tests/runtime/runtime_fixture.hpp"
#include "tests/runtime/until.hpp"

namespace corvane::runtime {
namespace CORVANE_UNITY_ID {

// Receives one item; notes that it has started (1) and how it ended (the item, or -2 when cancelled).
boost::asio::awaitable<int> receive_one(ChannelReceiver<int>* from, std::shared_ptr<std::atomic<int>> ended) {
  *ended = 1;
  try {
    auto receiving = from->receive();
    std::optional<int> item = co_await std::move(receiving);
    *ended = item ? *item : -1;
    co_return item.value_or(-1);
  } catch (...) {
    *ended = -2;  // cancelled
    throw;
  }
}

class PullTaskTest : public ::testing::Test {
 protected:
  // Starts a receive of one item on `pull` and waits until it has begun.
  boost::asio::awaitable<void> start_receive(PullTask<int>& pull) {
    auto ex = co_await boost::asio::this_coro::executor;
    pull.start(ex, receive_one(&channel.receiver, ended));
    auto started = test::until([this] { return ended->load() == 1; });
    co_await std::move(started);
  }

  std::unique_ptr<Runtime> rt = test::make_runtime(2);
  ChannelPair<int> channel = make_channel<int>(rt->executor(), 1);
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
};

TEST_F(PullTaskTest, AResultWaitsForTheNextWaitAndWakersEndAWaitWithoutIt) {
  PullTask<int> pull;
  rt->block_on([&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await start_receive(pull);
    // Woken by someone else first: the wait ends, the operation goes on and nothing is taken.
    boost::asio::co_spawn(ex, [wake = pull.waker()]() -> boost::asio::awaitable<void> {
      wake();
      co_return;
    }, boost::asio::detached);
    EXPECT_TRUE(co_await pull.wait());
    EXPECT_FALSE(pull.take().has_value());
    int item = 7;
    EXPECT_TRUE(channel.sender.try_send(item));
    auto came = test::until([&] { return ended->load() == 7; });
    co_await std::move(came);
    // The result came while nobody waited: the next wait ends at once and takes it.
    EXPECT_TRUE(co_await pull.wait());
    EXPECT_EQ(pull.take(), std::optional<int>(7));
  }());
}

TEST_F(PullTaskTest, ACancelledWaitTakesNothingAndTheOperationGoesOn) {
  PullTask<int> pull;
  rt->block_on([&]() -> boost::asio::awaitable<void> {
    co_await start_receive(pull);
    auto waiting = pull.wait();
    auto sleeping = sleep_for(std::chrono::milliseconds(1));
    auto raced = co_await first_of(std::move(waiting), std::move(sleeping));
    EXPECT_EQ(raced.index(), 1u);  // nothing woke the wait: it lost and was cancelled
    EXPECT_EQ(ended->load(), 1);   // the operation still waits for its item
    int item = 3;
    EXPECT_TRUE(channel.sender.try_send(item));
    EXPECT_TRUE(co_await pull.wait());
    EXPECT_EQ(pull.take(), std::optional<int>(3));
  }());
}

boost::asio::awaitable<int> at_once(int value) { co_return value; }

// An operation that needs no wait has its result in place when start() returns; the next one, started at once,
// is still the task's own to cancel.
TEST_F(PullTaskTest, AnOperationThatNeedsNoWaitIsTakenAtOnceAndTheNextOneCanBeCancelled) {
  rt->block_on([&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      PullTask<int> pull;
      for (int value : {4, 5}) {
        pull.start(ex, at_once(value));
        EXPECT_EQ(pull.take(), std::optional<int>(value));
      }
      pull.start(ex, receive_one(&channel.receiver, ended));
      EXPECT_EQ(ended->load(), 1);  // it runs until it has to wait
    }
    auto cancelled = test::until([&] { return ended->load() == -2; });
    co_await std::move(cancelled);
  }());
}

TEST_F(PullTaskTest, DroppingTheTaskCancelsItsOperation) {
  rt->block_on([&]() -> boost::asio::awaitable<void> {
    {
      PullTask<int> pull;
      co_await start_receive(pull);
    }
    auto cancelled = test::until([&] { return ended->load() == -2; });
    co_await std::move(cancelled);
  }());
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::runtime
