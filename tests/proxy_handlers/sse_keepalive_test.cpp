// The keep-alive body: a comment after each interval of silence, counted from the body's creation or the last
// frame; events pass at once and unchanged; failures and the end pass through; dropping the body drops the inner one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/handlers/chat_stream_events.hpp"
#include "proxy/server/sse_keepalive.hpp"
#include "proxy_handlers/body_frames.hpp"
#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "test_support/channel_body.hpp"
#include "test_support/chunk_streams.hpp"

namespace CORVANE_UNITY_ID {

using corvane::proxy::server::BodyError;
using corvane::proxy::server::BodyFrame;
using corvane::proxy::server::BodySource;
using corvane::proxy::server::kSseKeepAliveEvent;
using corvane::proxy::server::sse_keepalive_poll;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kInterval{120};

struct Fed {
  corvane::runtime::ChannelSender<BodyFrame> feed;
  std::unique_ptr<BodySource> body;
  std::shared_ptr<std::atomic<bool>> inner_destroyed = std::make_shared<std::atomic<bool>>(false);
};

Fed keepalive_over_channel(boost::asio::any_io_executor ex, Clock::duration interval = kInterval) {
  auto channel = corvane::runtime::make_channel<BodyFrame>(ex, 4);
  Fed fed;
  fed.feed = std::move(channel.sender);
  fed.body = sse_keepalive_poll(
      std::make_unique<corvane::test_support::ChannelBody>(std::move(channel.receiver), fed.inner_destroyed),
      interval);
  return fed;
}

struct Taken {
  BodyFrame frame;
  Clock::duration waited;
};

boost::asio::awaitable<Taken> take(BodySource& body) {
  const auto start = Clock::now();
  auto reading = body.next();
  BodyFrame frame = co_await std::move(reading);
  co_return Taken{std::move(frame), Clock::now() - start};
}

bool is_text(const BodyFrame& frame, std::string_view text) { return frame && *frame && **frame == text; }

TEST(SseKeepAlive, CommentsFillSilenceAndEventsPassAtOnce) {
  auto scenario = []() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto created = Clock::now();
    Fed fed = keepalive_over_channel(ex);

    Taken first = co_await take(*fed.body);
    EXPECT_TRUE(is_text(first.frame, kSseKeepAliveEvent));
    EXPECT_GE(Clock::now() - created, kInterval) << "the first comment counts from the body's creation";

    Taken second = co_await take(*fed.body);
    EXPECT_TRUE(is_text(second.frame, kSseKeepAliveEvent));
    // Measured against instants before the timer's own marks: a read starts a little after the mark it waits on.
    EXPECT_GE(Clock::now() - created, 2 * kInterval);

    BodyFrame event{std::optional<std::string>("event: content\ndata: {}\n\n")};
    EXPECT_TRUE(fed.feed.try_send(event));
    const auto before_event = Clock::now();
    Taken passed = co_await take(*fed.body);
    EXPECT_TRUE(is_text(passed.frame, "event: content\ndata: {}\n\n"));
    EXPECT_LT(passed.waited, kInterval) << "an event waits for no timer";

    // Silence counts again from that event, and the read in progress survives the comment.
    Taken after = co_await take(*fed.body);
    EXPECT_TRUE(is_text(after.frame, kSseKeepAliveEvent));
    EXPECT_GE(Clock::now() - before_event, kInterval);
    BodyFrame late{std::optional<std::string>("data: late\n\n")};
    EXPECT_TRUE(fed.feed.try_send(late));
    Taken late_taken = co_await take(*fed.body);
    EXPECT_TRUE(is_text(late_taken.frame, "data: late\n\n"));

    fed.feed.close();
    Taken end = co_await take(*fed.body);
    EXPECT_TRUE(end.frame && !*end.frame);
    Taken again = co_await take(*fed.body);
    EXPECT_TRUE(again.frame && !*again.frame) << "an ended body stays ended";
    co_return true;
  };
  EXPECT_TRUE(corvane::test_support::run_awaitable(scenario()));
}

TEST(SseKeepAlive, AnEventWhileTheTimerWaitsMovesTheSilenceOn) {
  // The body's one timer was armed for the first silence; an event comes first, so the timer fires early, gives
  // no comment and waits again: the comment comes a whole interval after the event.
  auto scenario = []() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    Fed fed = keepalive_over_channel(ex);
    auto sent_at = std::make_shared<Clock::time_point>();
    auto feed = [](corvane::runtime::ChannelSender<BodyFrame> to,
                   std::shared_ptr<Clock::time_point> at) -> boost::asio::awaitable<void> {
      auto pause = corvane::runtime::sleep_for(kInterval / 3);
      co_await std::move(pause);
      *at = Clock::now();
      BodyFrame event{std::optional<std::string>("data: 1\n\n")};
      EXPECT_TRUE(to.try_send(event));
    };
    boost::asio::co_spawn(ex, feed(fed.feed, sent_at), boost::asio::detached);
    Taken event = co_await take(*fed.body);
    EXPECT_TRUE(is_text(event.frame, "data: 1\n\n"));
    Taken comment = co_await take(*fed.body);
    EXPECT_TRUE(is_text(comment.frame, kSseKeepAliveEvent));
    EXPECT_GE(Clock::now() - *sent_at, kInterval) << "the silence counts from the event";
    co_return true;
  };
  EXPECT_TRUE(corvane::test_support::run_awaitable(scenario()));
}

TEST(SseKeepAlive, CommentsInARowLoseNoFrameOfTheReadInProgress) {
  // With no interval every wait is a comment at once: the one read of the inner body started by the first wait
  // goes on under all of them, and its frame comes next, in order with what follows.
  auto scenario = []() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto channel = corvane::runtime::make_channel<BodyFrame>(ex, 4);
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto body = sse_keepalive_poll(
        std::make_unique<corvane::test_support::ChannelBody>(std::move(channel.receiver), destroyed),
        Clock::duration::zero());
    for (int i = 0; i < 5; ++i) {
      Taken comment = co_await take(*body);
      EXPECT_TRUE(is_text(comment.frame, kSseKeepAliveEvent));
    }
    BodyFrame first{std::optional<std::string>("data: 1\n\n")};
    BodyFrame second{std::optional<std::string>("data: 2\n\n")};
    EXPECT_TRUE(channel.sender.try_send(first));
    EXPECT_TRUE(channel.sender.try_send(second));
    channel.sender.close();
    std::vector<std::string> got;
    for (;;) {
      Taken taken = co_await take(*body);
      if (!taken.frame || !*taken.frame) break;
      if (**taken.frame != kSseKeepAliveEvent) got.push_back(**taken.frame);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
    co_return true;
  };
  EXPECT_TRUE(corvane::test_support::run_awaitable(scenario()));
}

TEST(SseKeepAlive, AnInnerFailurePassesAndEndsTheBody) {
  auto scenario = []() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    Fed fed = keepalive_over_channel(ex);
    BodyFrame failure{std::unexpected(BodyError{"encoder failed"})};
    EXPECT_TRUE(fed.feed.try_send(failure));
    Taken failed = co_await take(*fed.body);
    EXPECT_FALSE(failed.frame.has_value());
    if (!failed.frame) {
      EXPECT_EQ(failed.frame.error().message, "encoder failed");
    }
    Taken end = co_await take(*fed.body);
    EXPECT_TRUE(end.frame && !*end.frame);
    co_return true;
  };
  EXPECT_TRUE(corvane::test_support::run_awaitable(scenario()));
}

TEST(SseKeepAlive, DroppingTheBodyDropsTheInnerBodyWhileItWaits) {
  auto scenario = []() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    Fed fed = keepalive_over_channel(ex);
    Taken comment = co_await take(*fed.body);  // leaves a read of the inner body waiting
    EXPECT_TRUE(is_text(comment.frame, kSseKeepAliveEvent));
    EXPECT_FALSE(*fed.inner_destroyed);
    fed.body.reset();
    auto settling = corvane::runtime::sleep_for(milliseconds(20));
    co_await std::move(settling);
    co_return fed.inner_destroyed->load();
  };
  EXPECT_TRUE(corvane::test_support::run_awaitable(scenario()));
}

TEST(SseKeepAlive, ABoundedWaitEndsAtItsBoundAndLosesNoFrame) {
  // A wait bounded before the silence's end gives nothing at the bound, not a comment; the read it started goes
  // on, and its frame is the next pull's.
  auto scenario = []() -> boost::asio::awaitable<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    Fed fed = keepalive_over_channel(ex, std::chrono::hours(1));
    auto* bounded = dynamic_cast<corvane::proxy::server::BoundedWaitBody*>(fed.body.get());
    EXPECT_NE(bounded, nullptr);
    if (bounded == nullptr) co_return false;
    for (const milliseconds ahead : {milliseconds(-1), milliseconds(20), milliseconds(20)}) {
      const Clock::time_point until = Clock::now() + ahead;
      auto waiting = bounded->next_until(until);
      std::optional<BodyFrame> none = co_await std::move(waiting);
      EXPECT_FALSE(none.has_value()) << ahead.count();
      EXPECT_GE(Clock::now(), until);
    }
    BodyFrame first{std::optional<std::string>("data: 1\n\n")};
    EXPECT_TRUE(fed.feed.try_send(first));
    auto reading = bounded->next_until(Clock::now() + std::chrono::hours(1));
    std::optional<BodyFrame> got = co_await std::move(reading);
    EXPECT_TRUE(got && is_text(*got, "data: 1\n\n"));
    fed.feed.close();
    Taken end = co_await take(*fed.body);
    EXPECT_TRUE(end.frame && !*end.frame);
    co_return true;
  };
  EXPECT_TRUE(corvane::test_support::run_awaitable(scenario()));
}

// A chunk stream that is slow to give each item.
class SlowChunks final : public corvane::client::ChunkStream {
 public:
  explicit SlowChunks(int count) : left_(count) {}
  boost::asio::awaitable<std::optional<corvane::client::ChunkItem>> next() override {
    auto pause = corvane::runtime::sleep_for(milliseconds(60));
    co_await std::move(pause);
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_return corvane::client::ChunkItem(R"({"choices":[{"index":0,"delta":{"content":"x"}}]})");
  }

 private:
  int left_;
};

TEST(SseKeepAlive, TheNativeStreamNeverSendsOne) {
  auto body = corvane::proxy::handlers::chat_stream_sse_events(std::make_unique<SlowChunks>(2), false);
  const auto frames = corvane::handler_tests::frames_of(*body);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) EXPECT_EQ(frame.rfind("event: content\n", 0), 0u) << frame;
}

}  // namespace CORVANE_UNITY_ID
