#include "proxy/lifetime/lifetime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/error/normalize.hpp"
#include "runtime/select.hpp"
#include "tests/runtime/runtime_fixture.hpp"

namespace corvane::proxy {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

class LifetimeTest : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt = runtime::test::make_runtime(2);
  boost::asio::any_io_executor ex() { return rt->executor(); }
};

TEST_F(LifetimeTest, StreamPathStartsUnderTheStreamDeadline) {
  const auto stream = new_request_lifetime(ex(), "/v1/chat/stream", 1h, 2h);
  EXPECT_EQ(stream.deadline(), stream.stream_deadline());
  for (const char* path : {"/v1/chat/stream/", "/v1/chat", "/v1/chat/completions"}) {
    SCOPED_TRACE(path);
    const auto unary = new_request_lifetime(ex(), path, 1h, 2h);
    EXPECT_LT(unary.deadline(), unary.stream_deadline());
    EXPECT_FALSE(lifetime_has_expired(unary));
  }
}

TEST_F(LifetimeTest, TimeoutBeyondTheClockFallsBackToTheDefault) {
  const auto before = LifetimeClock::now();
  const auto lifetime = new_request_lifetime(ex(), "/v1/chat", std::chrono::nanoseconds::max(),
                                             std::chrono::nanoseconds::max());
  const auto after = LifetimeClock::now();
  EXPECT_GE(lifetime.deadline(), before + 7200s);
  EXPECT_LE(lifetime.deadline(), after + 7200s);
  EXPECT_GE(lifetime.stream_deadline(), before + 21600s);
  EXPECT_LE(lifetime.stream_deadline(), after + 21600s);
}

TEST_F(LifetimeTest, ExpiredUnaryDeadlineStaysExpired) {
  const auto lifetime = new_request_lifetime(ex(), "/v1/chat", 0s, 1h);
  const auto unary = lifetime.deadline();
  EXPECT_TRUE(lifetime_has_expired(lifetime));
  EXPECT_TRUE(lifetime_expired(lifetime, true));
  EXPECT_EQ(lifetime.deadline(), unary);
  EXPECT_TRUE(lifetime_expired(lifetime, false));
  EXPECT_TRUE(lifetime_has_expired(lifetime));
}

TEST_F(LifetimeTest, SwitchToTheStreamDeadlineBeforeExpiry) {
  const auto lifetime = new_request_lifetime(ex(), "/v1/chat", 1h, 2h);
  EXPECT_FALSE(lifetime_expired(lifetime, false));
  EXPECT_LT(lifetime.deadline(), lifetime.stream_deadline());
  EXPECT_FALSE(lifetime_expired(lifetime, true));
  EXPECT_EQ(lifetime.deadline(), lifetime.stream_deadline());
}

TEST_F(LifetimeTest, ShorterStreamDeadlineWakesWaiters) {
  // The stream deadline has passed already; the unary one is an hour away.
  const auto lifetime = new_request_lifetime(ex(), "/v1/chat", 1h, 0s);
  auto subscriber = lifetime.subscribe();
  std::atomic<bool> waiting{false};
  // Named, so that the captures outlive the coroutine.
  auto waiter = [&]() -> boost::asio::awaitable<bool> {
    waiting = true;
    auto waiting_expiry = lifetime_wait_expired(lifetime);
    auto expired = co_await runtime::with_timeout(std::move(waiting_expiry), 20s);
    co_return expired.has_value();
  };
  auto done = boost::asio::co_spawn(ex(), waiter(), boost::asio::use_future);
  auto changed = boost::asio::co_spawn(ex(), subscriber.changed(), boost::asio::use_future);
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let the waiter park (it is woken either way)

  EXPECT_TRUE(lifetime_expired(lifetime, true));
  EXPECT_EQ(lifetime.deadline(), lifetime.stream_deadline());
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(changed.get());
  EXPECT_TRUE(lifetime_has_expired(lifetime));
}

TEST_F(LifetimeTest, WaitCompletesAtTheDeadline) {
  const auto lifetime = new_request_lifetime(ex(), "/v1/chat", 10ms, 1h);
  const bool expired = rt->block_on([&]() -> boost::asio::awaitable<bool> {
    auto waiting_expiry = lifetime_wait_expired(lifetime);
    auto expired = co_await runtime::with_timeout(std::move(waiting_expiry), 20s);
    co_return expired.has_value();
  }());
  EXPECT_TRUE(expired);
  EXPECT_TRUE(lifetime_has_expired(lifetime));
}

// Work that answers after `delay`, unless its race ends it first.
boost::asio::awaitable<server::Response> answer_after(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return server::Response::empty(204);
}

// Races on one shard share its deadlines: each ends at its own deadline in force, whichever order they come in,
// one switched to a nearer deadline while it waits included, and one that answers in time keeps its answer.
TEST_F(LifetimeTest, RacesOnOneShardEachEndAtTheirOwnDeadline) {
  auto shard = rt->shard_executor(0);
  struct Case {
    std::chrono::milliseconds unary;
    std::chrono::milliseconds stream;
    std::chrono::milliseconds work;
    bool answered;
  };
  const std::vector<Case> cases = {
      {3600s, 7200s, 30ms, true},    // waits, then answers long before its deadline
      {3600s, 80ms, 3600s, false},   // switched below to its stream deadline
      {50ms, 3600s, 3600s, false},   // nearer than every deadline before it
      {120ms, 3600s, 3600s, false},  // later than the one before it
  };
  std::vector<LogicalRequestLifetime> lifetimes;
  std::vector<std::future<bool>> outcomes;
  for (const Case& c : cases) {
    lifetimes.push_back(new_request_lifetime(shard, "/v1/chat", c.unary, c.stream));
    auto race = [](LogicalRequestLifetime lifetime, std::chrono::milliseconds work) -> boost::asio::awaitable<bool> {
      auto racing = run_within_lifetime(std::move(lifetime), answer_after(work));
      auto answer = co_await std::move(racing);
      co_return answer.has_value() && answer->status == 204;
    };
    outcomes.push_back(boost::asio::co_spawn(shard, race(lifetimes.back(), c.work), boost::asio::use_future));
  }
  std::this_thread::sleep_for(10ms);  // the races have started; a switch before that is read at their start anyway
  EXPECT_FALSE(lifetime_expired(lifetimes[1], true));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(outcomes[i].wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcomes[i].get(), cases[i].answered);
  }
}

// Work raced in its caller's own thread that switches its lifetime to its stream deadline there, as a streamed
// request does: a later deadline lets work that outlasts the first one keep its answer and ends work that outlasts
// both at the later one; a nearer one ends the work at once at it.
TEST_F(LifetimeTest, InlineRaceFollowsASwitchMadeOnItsOwnThread) {
  auto shard = rt->shard_executor(0);
  struct Case {
    std::chrono::milliseconds unary;
    std::chrono::milliseconds stream;
    std::chrono::milliseconds work;
    bool answered;
  };
  const Case cases[] = {
      {50ms, 300ms, 150ms, true},     // later: outlasts the first deadline only
      {50ms, 300ms, 3600s, false},    // later: outlasts both
      {3600s, 80ms, 3600s, false},    // nearer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream.count());
    auto lifetime = new_request_lifetime(shard, "/v1/chat", c.unary, c.stream);
    auto interrupt = std::make_shared<boost::asio::cancellation_signal>();
    auto switched_work = [](LogicalRequestLifetime lifetime,
                            std::chrono::milliseconds work) -> boost::asio::awaitable<server::Response> {
      EXPECT_FALSE(lifetime_expired(lifetime, true));
      auto answering = answer_after(work);
      co_return co_await std::move(answering);
    };
    auto race = [&](LogicalRequestLifetime lifetime) -> boost::asio::awaitable<bool> {
      const auto executor = co_await boost::asio::this_coro::executor;
      EXPECT_TRUE(lifetime_races_inline(executor));
      auto racing = run_within_lifetime_inline(lifetime, switched_work(lifetime, c.work), *interrupt);
      auto answer = co_await std::move(racing);
      co_return answer.has_value() && answer->status == 204;
    };
    const auto started = LifetimeClock::now();
    auto outcome = boost::asio::co_spawn(shard, race(lifetime),
                                         boost::asio::bind_cancellation_slot(interrupt->slot(), boost::asio::use_future));
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), c.answered);
    if (!c.answered) {
      EXPECT_GE(LifetimeClock::now() - started, c.stream);
    }
  }
}

TEST(LifetimeExceededResponse, PerDialect) {
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/v1/chat", R"({"error":{"code":"request_timeout","message":"Request exceeded the configured logical lifetime"}})"},
      {"/v1/chat/stream",
       R"({"error":{"code":"request_timeout","message":"Request exceeded the configured logical lifetime"}})"},
      {"/v1/chat/completions",
       R"({"error":{"code":null,"message":"Request exceeded the configured logical lifetime","param":null,"type":"api_error"}})"},
      {"/v1/responses",
       R"({"error":{"code":null,"message":"Request exceeded the configured logical lifetime","param":null,"type":"api_error"}})"},
      {"/v1/messages",
       R"({"error":{"message":"Request exceeded the configured logical lifetime","type":"api_error"},"type":"error"})"},
      {"/v1beta/models/g:generateContent",
       R"({"error":{"code":504,"message":"Request exceeded the configured logical lifetime","status":"DEADLINE_EXCEEDED"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const server::Response r = lifetime_exceeded_response(c.path);
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(std::get<std::string>(r.body), c.body);
    EXPECT_EQ(r.extensions.get<NormalizedError>(), nullptr);
  }
}

}  // namespace
}  // namespace corvane::proxy
