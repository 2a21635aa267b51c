#include "proxy/lifetime/lifetime_body.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "proxy/server/sse_keepalive.hpp"
#include "runtime/stop_signal.hpp"
#include "test_support/channel_body.hpp"
#include "tests/runtime/runtime_fixture.hpp"
#include "tests/runtime/until.hpp"

namespace corvane::proxy {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using server::BodyError;
using server::BodyFrame;

constexpr std::string_view kExpired = "Request exceeded the configured logical lifetime";

// A deadline the test passes by hand.
class ManualDeadline final : public BodyDeadline {
 public:
  explicit ManualDeadline(boost::asio::any_io_executor ex) : signal_(std::move(ex)) {}
  bool passed() const override { return signal_.triggered(); }
  awaitable<void> reached() override { co_await signal_.wait(); }
  void pass() { signal_.trigger(); }

 private:
  runtime::StopSignal signal_;
};

using test_support::ChannelBody;

std::optional<std::string> data_of(const BodyFrame& f) { return f && *f ? std::optional(**f) : std::nullopt; }
bool ended(const BodyFrame& f) { return f && !*f; }

class LifetimeBodyTest : public ::testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt = runtime::test::make_runtime(2);
  boost::asio::any_io_executor ex = rt->executor();
  runtime::AsyncSemaphore admission{ex, 1};
  std::shared_ptr<ManualDeadline> deadline = std::make_shared<ManualDeadline>(ex);
  std::shared_ptr<std::atomic<bool>> inner_destroyed = std::make_shared<std::atomic<bool>>(false);
  runtime::ChannelPair<BodyFrame> frames = runtime::make_channel<BodyFrame>(ex, 16);

  // A guarded answer whose inner body is fed through `frames` (and hands queued frames out at once with
  // `at_hand`).
  server::Response guarded(std::string_view path, std::optional<std::string_view> content_type,
                           bool at_hand = false) {
    server::Response answer = server::Response::stream(
        200, std::make_unique<ChannelBody>(std::move(frames.receiver), inner_destroyed, at_hand));
    if (content_type) answer.headers.add("content-type", *content_type);
    answer.headers.add("x-kept", "1");
    auto permit = admission.try_acquire();
    EXPECT_TRUE(permit.has_value());
    return guard_response_body_until(ex, std::move(answer), path, deadline, std::move(*permit));
  }

  void push(BodyFrame frame) { ASSERT_TRUE(frames.sender.try_send(frame)); }

  static server::BodySource& body_of(server::Response& r) {
    return *std::get<std::unique_ptr<server::BodySource>>(r.body);
  }

  // Polls once, from the runtime.
  BodyFrame poll(server::BodySource& body) { return rt->block_on(body.next()); }

  // Pulls that wait take the frames pushed while they wait, then the end; the permit is back after it.
  void expect_waiting_pulls_take_what_comes(server::BodySource& body) {
    for (int i = 0; i < 3; ++i) {
      std::promise<BodyFrame> got;
      boost::asio::co_spawn(ex, body.next(), [&got](std::exception_ptr, BodyFrame frame) { got.set_value(frame); });
      const std::string data = "data: " + std::to_string(i) + "\n\n";
      push(BodyFrame(data));
      EXPECT_EQ(data_of(got.get_future().get()), data);
    }
    push(BodyFrame(std::nullopt));
    EXPECT_TRUE(ended(poll(body)));
    expect_permit_released();
  }

  void expect_permit_released() {
    rt->block_on(runtime::test::until([this] { return admission.available() == 1 && *inner_destroyed; }));
  }
};


struct PathEvent {
  const char* path;
  const char* event;
};

const PathEvent kEvents[] = {
    {"/v1/chat/stream",
     "event: error\ndata: "
     R"({"error":{"code":"request_timeout","message":"Request exceeded the configured logical lifetime","status":504},"message":"Request exceeded the configured logical lifetime","type":"error"})"
     "\n\n"},
    {"/v1/responses",
     "event: error\ndata: "
     R"({"error":{"code":"request_timeout","message":"Request exceeded the configured logical lifetime","status":504},"message":"Request exceeded the configured logical lifetime","type":"error"})"
     "\n\n"},
    {"/v1/messages",
     "event: error\ndata: "
     R"({"error":{"message":"Request exceeded the configured logical lifetime","type":"api_error"},"type":"error"})"
     "\n\n"},
    {"/v1/chat/completions",
     "data: "
     R"({"error":{"code":"request_timeout","message":"Request exceeded the configured logical lifetime","param":null,"type":"api_error"}})"
     "\n\n"},
    {"/v1beta/models/gemini-x:streamGenerateContent",
     "data: "
     R"({"error":{"code":504,"message":"Request exceeded the configured logical lifetime","status":"DEADLINE_EXCEEDED"}})"
     "\n\n"},
};

TEST(LifetimeExpiryEvent, BytesPerPathClass) {
  for (const auto& e : kEvents) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(lifetime_expiry_event(e.path), e.event);
  }
}

TEST_F(LifetimeBodyTest, CutAfterACompleteEventEndsWithTheExpiryEvent) {
  for (const auto& e : kEvents) {
    SCOPED_TRACE(e.path);
    frames = runtime::make_channel<BodyFrame>(ex, 16);
    *inner_destroyed = false;
    deadline = std::make_shared<ManualDeadline>(ex);
    server::Response r = guarded(e.path, "text/event-stream; charset=utf-8");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("x-kept"), "1");
    push(BodyFrame(std::string("data: {\"a\":1}\n\n")));
    EXPECT_EQ(data_of(poll(body_of(r))), "data: {\"a\":1}\n\n");
    deadline->pass();
    EXPECT_EQ(data_of(poll(body_of(r))), e.event);
    EXPECT_TRUE(ended(poll(body_of(r))));
    expect_permit_released();
  }
}

TEST_F(LifetimeBodyTest, LineEndingsDecideTheBoundary) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool boundary;
  };
  const Case cases[] = {
      {"lf lf", {"data: x\n\n"}, true},
      {"crlf crlf", {"data: x\r\n\r\n"}, true},
      {"cr cr", {"data: x\r\r"}, true},
      {"split across frames", {"data: x\n", "\n"}, true},
      {"crlf split", {"data: x\r", "\n"}, false},
      {"crlf crlf split", {"data: x\r", "\n\r", "\n"}, true},
      {"single lf", {"data: x\n"}, false},
      {"mid line", {"data: x"}, false},
      {"event then partial", {"data: x\n\n", "data: y"}, false},
      {"comment event", {":\n\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames = runtime::make_channel<BodyFrame>(ex, 16);
    *inner_destroyed = false;
    deadline = std::make_shared<ManualDeadline>(ex);
    server::Response r = guarded("/v1/chat/stream", "text/event-stream");
    for (const auto& piece : c.pieces) {
      push(BodyFrame(piece));
      EXPECT_EQ(data_of(poll(body_of(r))), piece);
    }
    deadline->pass();
    const BodyFrame last = poll(body_of(r));
    if (c.boundary) {
      EXPECT_EQ(data_of(last), lifetime_expiry_event("/v1/chat/stream"));
      EXPECT_TRUE(ended(poll(body_of(r))));
    } else {
      ASSERT_FALSE(last.has_value());
      EXPECT_EQ(last.error().message, kExpired);
    }
    expect_permit_released();
  }
}

// A pull that waited leaves the deadline watched by a task of its own, which ends only when the body's cancellation
// lands on it, after the body and every other owner of the deadline are gone: the watch holds the deadline until
// then (the sanitizer run sees a watch that doesn't).
TEST_F(LifetimeBodyTest, TheDeadlineLivesAsLongAsItsWatch) {
  for (int i = 0; i < 20; ++i) {
    frames = runtime::make_channel<BodyFrame>(ex, 16);
    *inner_destroyed = false;
    deadline = std::make_shared<ManualDeadline>(ex);
    const std::weak_ptr<ManualDeadline> watched = deadline;
    {
      server::Response r = guarded("/v1/chat/stream", "text/event-stream");
      push(BodyFrame(std::string("data: x\n\n")));
      EXPECT_EQ(data_of(poll(body_of(r))), "data: x\n\n");
      deadline.reset();
    }
    expect_permit_released();
    rt->block_on(runtime::test::until([&watched] { return watched.expired(); }));
  }
}

TEST_F(LifetimeBodyTest, NothingSentGivesTheExpiryEventAlone) {
  server::Response r = guarded("/v1/messages", "text/event-stream");
  deadline->pass();
  EXPECT_EQ(data_of(poll(body_of(r))), lifetime_expiry_event("/v1/messages"));
  EXPECT_TRUE(ended(poll(body_of(r))));
  expect_permit_released();
}

TEST_F(LifetimeBodyTest, NonSseBodyFailsAtTheDeadline) {
  server::Response r = guarded("/v1/chat", "application/json");
  push(BodyFrame(std::string("{\"id\":")));
  EXPECT_EQ(data_of(poll(body_of(r))), "{\"id\":");
  deadline->pass();
  const BodyFrame last = poll(body_of(r));
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message, kExpired);
  expect_permit_released();
}

TEST_F(LifetimeBodyTest, OnlyAnExactEventStreamTypeCountsAsSse) {
  // Each of these answers is cut before anything was sent: an SSE answer gets the event, the others fail.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"text/event-stream", true},
      {"text/event-stream;\tcharset=utf-8", true},
      {"Text/Event-Stream", false},
      {"text/event-strea", false},
      {"text/event-stream\x01", false},
      {"text/event-stream; name=\xc3\xa9", false},
      {std::nullopt, false},
  };
  for (const auto& [type, sse] : cases) {
    SCOPED_TRACE(type.value_or("(none)"));
    frames = runtime::make_channel<BodyFrame>(ex, 16);
    *inner_destroyed = false;
    deadline = std::make_shared<ManualDeadline>(ex);
    server::Response r = guarded("/v1/chat/stream", type);
    deadline->pass();
    const BodyFrame last = poll(body_of(r));
    EXPECT_EQ(last.has_value(), sse);
    expect_permit_released();
  }
  server::Headers two;
  two.add("content-type", "application/json");
  two.add("content-type", "text/event-stream");
  EXPECT_FALSE(is_event_stream(two));
}

TEST_F(LifetimeBodyTest, LargeFrameTravelsInPieces) {
  server::Response r = guarded("/v1/chat/stream", "text/event-stream");
  std::string big(40000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  push(BodyFrame(big));
  frames.sender.close();
  std::vector<std::size_t> sizes;
  std::string joined;
  for (;;) {
    const BodyFrame f = poll(body_of(r));
    ASSERT_TRUE(f.has_value());
    if (!*f) break;
    sizes.push_back((*f)->size());
    joined += **f;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(joined, big);
  expect_permit_released();
}

TEST_F(LifetimeBodyTest, EmptyFramesAreDroppedAndTheEndIsNormal) {
  server::Response r = guarded("/v1/chat/stream", "text/event-stream");
  push(BodyFrame(std::string()));
  push(BodyFrame(std::string("abc")));
  push(BodyFrame(std::string()));
  frames.sender.close();
  EXPECT_EQ(data_of(poll(body_of(r))), "abc");
  EXPECT_TRUE(ended(poll(body_of(r))));
  EXPECT_TRUE(ended(poll(body_of(r))));
  expect_permit_released();
}

TEST_F(LifetimeBodyTest, InnerFailureFailsTheBodyWithoutAnEvent) {
  server::Response r = guarded("/v1/chat/stream", "text/event-stream");
  push(BodyFrame(std::string("data: 1\n\n")));
  push(BodyFrame(std::unexpect, BodyError{"upstream reset"}));
  EXPECT_EQ(data_of(poll(body_of(r))), "data: 1\n\n");
  const BodyFrame last = poll(body_of(r));
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message, "upstream reset");
  expect_permit_released();
}

TEST_F(LifetimeBodyTest, WholeTextBodyIsRelayed) {
  server::Response answer = server::Response::text(201, "{\"ok\":true}", "application/json");
  auto permit = admission.try_acquire();
  ASSERT_TRUE(permit);
  server::Response r = guard_response_body_until(ex, std::move(answer), "/v1/chat", deadline, std::move(*permit));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(data_of(poll(body_of(r))), "{\"ok\":true}");
  EXPECT_TRUE(ended(poll(body_of(r))));
  rt->block_on(runtime::test::until([this] { return admission.available() == 1; }));
}

// A whole answer is guarded in the body's own polls: the same pieces, the deadline looked at before each piece and
// before the end, and the permit given back before the end is reported.
class WholeAnswerTest : public LifetimeBodyTest {
 protected:
  server::Response guarded_text(std::string text, std::string_view content_type, std::string_view path = "/v1/chat") {
    auto permit = admission.try_acquire();
    EXPECT_TRUE(permit.has_value());
    return guard_response_body_until(ex, server::Response::text(200, std::move(text), content_type), path, deadline,
                                     std::move(*permit));
  }
};

TEST_F(WholeAnswerTest, TravelsInPiecesAndHoldsThePermitUntilItsEnd) {
  std::string big(40000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server::Response r = guarded_text(big, "application/json");
  std::vector<std::size_t> sizes;
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    const BodyFrame f = poll(body_of(r));
    ASSERT_TRUE(f && *f);
    sizes.push_back((*f)->size());
    joined += **f;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(joined, big);
  EXPECT_EQ(admission.available(), 0u);  // every byte taken, the end not yet reported
  EXPECT_TRUE(ended(poll(body_of(r))));
  EXPECT_EQ(admission.available(), 1u);
  EXPECT_TRUE(ended(poll(body_of(r))));
}

TEST_F(WholeAnswerTest, TheDeadlineBetweenPiecesCutsItAsItWouldAStream) {
  // The first piece ends exactly at an event boundary; the second would start the next event.
  const std::string first = "data: " + std::string(16384 - 8, 'a') + "\n\n";
  ASSERT_EQ(first.size(), kLifetimePieceBytes);
  const std::string sse = first + "data: 2\n\n";
  struct Case {
    const char* name;
    std::string text;
    const char* type;
    bool event;
  };
  const Case cases[] = {
      {"sse at a boundary", sse, "text/event-stream", true},
      {"sse inside an event", "data: " + std::string(16384, 'a') + "\n\n", "text/event-stream", false},
      {"json", std::string(20000, ' ') + "{}", "application/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deadline = std::make_shared<ManualDeadline>(ex);
    server::Response r = guarded_text(c.text, c.type, "/v1/messages");
    EXPECT_EQ(data_of(poll(body_of(r))), c.text.substr(0, kLifetimePieceBytes));
    deadline->pass();
    const BodyFrame last = poll(body_of(r));
    EXPECT_EQ(admission.available(), 1u);
    if (c.event) {
      EXPECT_EQ(data_of(last), lifetime_expiry_event("/v1/messages"));
      EXPECT_TRUE(ended(poll(body_of(r))));
    } else {
      ASSERT_FALSE(last.has_value());
      EXPECT_EQ(last.error().message, kExpired);
    }
  }
}

TEST_F(WholeAnswerTest, ADeadlinePassedAfterTheLastPieceFailsTheEnd) {
  server::Response r = guarded_text("{\"ok\":true}", "application/json");
  EXPECT_EQ(data_of(poll(body_of(r))), "{\"ok\":true}");
  deadline->pass();
  const BodyFrame last = poll(body_of(r));
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message, kExpired);
  EXPECT_EQ(admission.available(), 1u);
}

TEST_F(WholeAnswerTest, AnEmptyAnswerEndsAndDroppingOneGivesThePermitBack) {
  server::Response empty = guarded_text("", "application/json");
  EXPECT_TRUE(ended(poll(body_of(empty))));
  EXPECT_EQ(admission.available(), 1u);

  {
    server::Response r = guarded_text(std::string(30000, 'x'), "application/json");
    EXPECT_TRUE(data_of(poll(body_of(r))).has_value());
    EXPECT_EQ(admission.available(), 0u);
  }  // the client went away
  EXPECT_EQ(admission.available(), 1u);
}

TEST_F(LifetimeBodyTest, PassedDeadlineWinsOverReadyData) {
  // The lifetime has expired before the guard: the ready body is not passed on.
  const auto lifetime = new_request_lifetime(ex, "/v1/chat", 0s, 1h);
  auto permit = admission.try_acquire();
  ASSERT_TRUE(permit);
  server::Response json = guard_response_body(ex, server::Response::text(200, "{}", "application/json"), "/v1/chat",
                                              lifetime, std::move(*permit));
  const BodyFrame failed = poll(body_of(json));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, kExpired);
  rt->block_on(runtime::test::until([this] { return admission.available() == 1; }));

  permit = admission.try_acquire();
  ASSERT_TRUE(permit);
  server::Response sse = server::Response::text(200, "data: 1\n\n", "text/event-stream");
  sse = guard_response_body(ex, std::move(sse), "/v1/chat/completions", lifetime, std::move(*permit));
  EXPECT_EQ(data_of(poll(body_of(sse))), lifetime_expiry_event("/v1/chat/completions"));
  EXPECT_TRUE(ended(poll(body_of(sse))));
}

TEST_F(LifetimeBodyTest, DroppingTheBodyReleasesWhatTheRelayHolds) {
  {
    server::Response r = guarded("/v1/chat/stream", "text/event-stream");
    push(BodyFrame(std::string("data: 1\n\n")));
    EXPECT_EQ(data_of(poll(body_of(r))), "data: 1\n\n");
    // The relay now waits for the next frame; the client goes away.
  }
  expect_permit_released();
  EXPECT_TRUE(frames.sender.receiver_closed());

  // Again with a piece waiting in the channel that nobody takes.
  frames = runtime::make_channel<BodyFrame>(ex, 16);
  *inner_destroyed = false;
  {
    server::Response r = guarded("/v1/chat/stream", "text/event-stream");
    push(BodyFrame(std::string("data: 1\n\n")));
    push(BodyFrame(std::string("data: 2\n\n")));
    std::this_thread::sleep_for(20ms);  // most likely the first piece now waits in the relay channel
  }
  expect_permit_released();
}

TEST_F(LifetimeBodyTest, FramesAtHandPassThroughWithoutAWait) {
  server::Response r = guarded("/v1/chat/completions", "text/event-stream", /*at_hand=*/true);
  server::BodySource& body = body_of(r);
  EXPECT_FALSE(body.ready_frame().has_value());  // nothing queued yet: the connection has to wait

  const std::string large(kLifetimePieceBytes + 10, 'x');
  push(BodyFrame(std::string("data: 1\n\n")));
  push(BodyFrame(std::string()));
  push(BodyFrame("data: " + large + "\n\n"));
  std::vector<std::string> got;
  while (auto frame = body.ready_frame()) {
    ASSERT_TRUE(frame->has_value());
    ASSERT_TRUE(frame->value().has_value());
    got.push_back(***frame);
  }
  ASSERT_EQ(got.size(), 3u);  // the empty frame is dropped, the large one comes in two pieces
  EXPECT_EQ(got[0], "data: 1\n\n");
  EXPECT_EQ(got[1].size(), kLifetimePieceBytes);
  EXPECT_EQ(got[1] + got[2], "data: " + large + "\n\n");

  // Past the deadline, a ready frame is not passed on: the stream stands at a boundary and ends with the event.
  push(BodyFrame(std::string("data: 2\n\n")));
  deadline->pass();
  auto expired = body.ready_frame();
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(data_of(*expired), lifetime_expiry_event("/v1/chat/completions"));
  auto after = body.ready_frame();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(ended(*after));
  expect_permit_released();
}

TEST_F(LifetimeBodyTest, FramesAtHandOfEverySizeArriveWholeInPieces) {
  // A frame up to a piece goes on as it came, a larger one in pieces; either way the bytes are the frame's and the
  // boundary follows them.
  struct Case {
    std::size_t size;
    std::size_t pieces;
  };
  const Case cases[] = {{9, 1},
                        {kLifetimePieceBytes - 1, 1},
                        {kLifetimePieceBytes, 1},
                        {kLifetimePieceBytes + 1, 2},
                        {3 * kLifetimePieceBytes, 3},
                        {3 * kLifetimePieceBytes + 2, 4}};
  for (const Case& c : cases) {
    for (const bool boundary : {true, false}) {
      SCOPED_TRACE(std::to_string(c.size) + (boundary ? " at a boundary" : " mid event"));
      frames = runtime::make_channel<BodyFrame>(ex, 16);
      *inner_destroyed = false;
      deadline = std::make_shared<ManualDeadline>(ex);
      server::Response r = guarded("/v1/chat/stream", "text/event-stream", /*at_hand=*/true);
      std::string sent = "data: " + std::string(c.size - 9, 'x') + (boundary ? "\n\n\n" : "\nxx");
      ASSERT_EQ(sent.size(), c.size);
      push(BodyFrame(sent));
      std::string got;
      std::size_t pieces = 0;
      while (auto frame = body_of(r).ready_frame()) {
        ASSERT_TRUE(data_of(*frame));
        EXPECT_LE(data_of(*frame)->size(), kLifetimePieceBytes);
        got += *data_of(*frame);
        ++pieces;
      }
      EXPECT_EQ(pieces, c.pieces);
      EXPECT_EQ(got, sent);
      deadline->pass();
      auto last = body_of(r).ready_frame();
      ASSERT_TRUE(last.has_value());
      if (boundary) {
        EXPECT_EQ(data_of(*last), lifetime_expiry_event("/v1/chat/stream"));
      } else {
        ASSERT_FALSE(last->has_value());
        EXPECT_EQ(last->error().message, kExpired);
      }
      expect_permit_released();
    }
  }
}

TEST_F(LifetimeBodyTest, TheDeadlineEndsAPullThatWaitsMidStream) {
  // The connection waits for a frame that never comes; at the deadline the wait ends with the expiry event, the
  // inner body goes and the permit is back. Frames that came before passed without a wait.
  server::Response r = guarded("/v1/messages", "text/event-stream", /*at_hand=*/true);
  server::BodySource& body = body_of(r);
  push(BodyFrame(std::string("event: a\ndata: 1\n\n")));
  auto first = body.ready_frame();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(data_of(*first), "event: a\ndata: 1\n\n");

  std::promise<BodyFrame> got;
  boost::asio::co_spawn(ex, body.next(), [&got](std::exception_ptr, BodyFrame frame) { got.set_value(frame); });
  // The pull waits: the frames pushed next reach it, so nothing has come out yet.
  auto outcome = got.get_future();
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  deadline->pass();
  EXPECT_EQ(data_of(outcome.get()), lifetime_expiry_event("/v1/messages"));
  EXPECT_TRUE(ended(poll(body)));
  expect_permit_released();
}

TEST_F(LifetimeBodyTest, AFrameThatCameWhileThePullWaitedIsNotLost) {
  // A pull that had to wait takes the frame that comes; the deadline, watched for the whole body, never fired.
  server::Response r = guarded("/v1/chat/stream", "text/event-stream");
  expect_waiting_pulls_take_what_comes(body_of(r));
}

TEST_F(LifetimeBodyTest, TheEndAtHandGivesThePermitBackAtOnce) {
  server::Response r = guarded("/v1/chat/stream", "text/event-stream", /*at_hand=*/true);
  push(BodyFrame(std::string("data: 1\n\n")));
  push(BodyFrame(std::nullopt));
  server::BodySource& body = body_of(r);
  auto first = body.ready_frame();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(data_of(*first), "data: 1\n\n");
  auto end = body.ready_frame();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(ended(*end));
  EXPECT_EQ(admission.available(), 1u);
  EXPECT_TRUE(*inner_destroyed);
}

// Over a keep-alive body and under a deadline fixed in advance, the guard waits on the inner body itself: frames
// that come while it waits pass, the deadline still ends a wait with the expiry event, and a cancelled wait fails
// the body; either way the inner body and the permit go.
class BoundedWaitTest : public LifetimeBodyTest {
 protected:
  server::Response guarded_until(LifetimeClock::time_point instant) {
    server::Response answer = server::Response::stream(
        200, server::sse_keepalive_poll(std::make_unique<ChannelBody>(std::move(frames.receiver), inner_destroyed),
                                        std::chrono::hours(1)));
    answer.headers.add("content-type", "text/event-stream");
    auto permit = admission.try_acquire();
    EXPECT_TRUE(permit.has_value());
    return guard_response_body_until(ex, std::move(answer), "/v1/chat/stream", deadline_at(instant),
                                     std::move(*permit));
  }
};

TEST_F(BoundedWaitTest, FramesThatComeWhileItWaitsPass) {
  server::Response r = guarded_until(LifetimeClock::now() + std::chrono::hours(1));
  expect_waiting_pulls_take_what_comes(body_of(r));
}

TEST_F(BoundedWaitTest, TheDeadlineEndsAWaitWithTheExpiryEvent) {
  server::Response r = guarded_until(LifetimeClock::now() + 30ms);
  server::BodySource& body = body_of(r);
  EXPECT_EQ(data_of(poll(body)), lifetime_expiry_event("/v1/chat/stream"));
  EXPECT_TRUE(ended(poll(body)));
  expect_permit_released();
}

TEST_F(BoundedWaitTest, ACancelledWaitFailsTheBody) {
  server::Response r = guarded_until(LifetimeClock::now() + std::chrono::hours(1));
  server::BodySource& body = body_of(r);
  // The pull and the cancel share one strand, so the cancel lands once the pull waits, never while it runs on
  // another thread: a coroutine cancelled before its first wait loses its completion in asio's co_spawn.
  boost::asio::any_io_executor strand = boost::asio::make_strand(ex);
  boost::asio::cancellation_signal cancel;
  std::promise<BodyFrame> got;
  boost::asio::co_spawn(strand, body.next(),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&got](std::exception_ptr, BodyFrame frame) { got.set_value(frame); }));
  boost::asio::post(strand, [&cancel] { cancel.emit(boost::asio::cancellation_type::all); });
  BodyFrame frame = got.get_future().get();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message, "response body read cancelled");
  expect_permit_released();
}

}  // namespace
}  // namespace corvane::proxy
