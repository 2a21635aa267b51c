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
