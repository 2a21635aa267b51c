#include <gtest/gtest.h>

#include <thread>

#include "proxy_server/test_client.hpp"
#include "proxy_server/test_server.hpp"

// Frames a body source has at hand go out gathered with the head; the bytes on the wire are the same chunked
// body as when each frame is awaited.
namespace corvane::proxy::server::testing {
namespace CORVANE_UNITY_ID {

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nhost: t\r\n\r\n"; }

class Http1ReadyFramesTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  TestServer server;
};

TEST_F(Http1ReadyFramesTest, ReadyFramesMakeTheSameChunkedBodyAndKeepTheConnection) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/ready")));
  std::string head;
  ASSERT_TRUE(c.read_until("\r\n\r\n", 10s, &head));
  EXPECT_NE(head.find("transfer-encoding: chunked\r\n"), std::string::npos);
  std::string body;
  ASSERT_TRUE(c.read_until("0\r\n\r\n", 10s, &body));
  EXPECT_EQ(body, "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n");  // the empty frame is skipped
  ASSERT_TRUE(c.send(get("/hello")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(Http1ReadyFramesTest, ReadyFailureSendsWhatCameBeforeItWithoutTerminatingChunk) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/ready-fail")));
  std::string seen;
  ASSERT_TRUE(c.wait_closed(10s, &seen));
  EXPECT_NE(seen.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("\r\n\r\n2\r\nab\r\n2\r\ncd\r\n")) << seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 40));
}

TEST_F(Http1ReadyFramesTest, LargeReadyBodiesKeepTheirOrder) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/ready-big")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string expected = std::string(40 * 2000, 'a') + std::string(70000, 'b') + "end";
  EXPECT_EQ(r->body.size(), expected.size());
  EXPECT_TRUE(r->body == expected);
  ASSERT_TRUE(c.send(get("/hello")));
  auto again = c.read_response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "hello");
}

// The response's raw bytes up to the terminating chunk, less the date line (which may change between answers).
std::string raw_answer(Client& c) {
  std::string raw;
  if (!c.read_until("0\r\n\r\n", 10s, &raw)) return "";
  const auto date = raw.find("date: ");
  if (date != std::string::npos) raw.erase(date, raw.find("\r\n", date) + 2 - date);
  return raw;
}

// A head gathered with the frames at hand into one write, and a head written before frames pulled one by one,
// put the same bytes on the wire.
TEST_F(Http1ReadyFramesTest, HeadWithFramesAtHandIsTheSameBytesAsHeadThenPulledFrames) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/pair-at-hand")));
  const std::string at_hand = raw_answer(c);
  ASSERT_TRUE(c.send(get("/pair-pulled")));
  const std::string pulled = raw_answer(c);
  ASSERT_FALSE(pulled.empty());
  EXPECT_EQ(at_hand, pulled);
  EXPECT_TRUE(pulled.ends_with("\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n")) << pulled;
}

// A body with nothing at hand does not hold its head back: the head arrives while the first frame is not made
// yet, and the connection serves the next request after the body, which waited twice.
TEST_F(Http1ReadyFramesTest, HeadArrivesBeforeTheFirstFrameIsMade) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/pair-gated")));
  std::string head;
  ASSERT_TRUE(c.read_until("\r\n\r\n", 10s, &head));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(c.buffered().empty());
  server.state->pair->first.trigger();
  std::string first;
  ASSERT_TRUE(c.read_until("ab\r\n", 10s, &first));
  EXPECT_EQ(first, "2\r\nab\r\n");
  server.state->pair->second.trigger();
  std::string rest;
  ASSERT_TRUE(c.read_until("0\r\n\r\n", 10s, &rest));
  EXPECT_EQ(rest, "2\r\ncd\r\n0\r\n\r\n");
  ASSERT_TRUE(c.send(get("/hello")));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// A request that arrives while the body waits for its next frame is kept, and served once the body is done.
TEST_F(Http1ReadyFramesTest, RequestArrivingWhileTheBodyWaitsIsServedAfterIt) {
  Client c(server.port);
  ASSERT_TRUE(c.send(get("/pair-gated")));
  ASSERT_TRUE(c.read_until("\r\n\r\n", 10s));
  server.state->pair->first.trigger();
  ASSERT_TRUE(c.read_until("2\r\nab\r\n", 10s));
  ASSERT_TRUE(c.send(get("/hello")));
  std::this_thread::sleep_for(100ms);  // lets the request reach the server while the body waits
  server.state->pair->second.trigger();
  std::string rest;
  ASSERT_TRUE(c.read_until("0\r\n\r\n", 10s, &rest));
  EXPECT_EQ(rest, "2\r\ncd\r\n0\r\n\r\n");
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// Answers larger than the socket takes at once, read only after a pause: what is written at once and what
// follows asynchronously make the whole body, each byte once and in order.
TEST_F(Http1ReadyFramesTest, AnswersLargerThanTheSocketTakesArriveWhole) {
  constexpr std::size_t kTextBytes = 24u << 20;
  constexpr std::size_t kFrames = 300;  // of CountingSource::kFrameSize bytes, each written without a copy
  struct Case {
    std::string path;
    std::size_t size;
  };
  const Case cases[] = {{"/text-big?" + std::to_string(kTextBytes), kTextBytes},
                        {"/big?" + std::to_string(kFrames), kFrames * CountingSource::kFrameSize}};
  for (const auto& [path, size] : cases) {
    Client c(server.port);
    ASSERT_TRUE(c.send(get(path)));
    std::this_thread::sleep_for(300ms);
    auto r = c.read_response(30s);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    ASSERT_EQ(r->body.size(), size) << path;
    bool intact = true;
    for (std::size_t i = 0; i < size && intact; ++i) {
      const char want = path.starts_with("/text-big") ? static_cast<char>('a' + i % 23) : 'x';
      intact = r->body[i] == want;
    }
    EXPECT_TRUE(intact) << path;
    ASSERT_TRUE(c.send(get("/hello")));
    auto again = c.read_response();
    ASSERT_TRUE(again) << path;
    EXPECT_EQ(again->body, "hello") << path;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::server::testing
