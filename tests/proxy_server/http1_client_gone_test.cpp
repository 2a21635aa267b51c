// A client that leaves while its request is in service, over HTTP/1.1: the service call and the answer's body
// source go at once, as they do for a reset HTTP/2 stream.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "proxy_server/test_client.hpp"
#include "proxy_server/test_server.hpp"

namespace corvane::proxy::server::testing {
namespace CORVANE_UNITY_ID {

// Close ends the connection in order, Reset aborts it, and ShutWrite ends only the sending side.
// The last client could still read an answer, yet the tests expect the server to treat it as gone
// as well.
enum class Leave { Close, Reset, ShutWrite };

const char* name(Leave how) {
  switch (how) {
    case Leave::Close: return "close";
    case Leave::Reset: return "reset";
    case Leave::ShutWrite: return "shutdown of the sending side";
  }
  return "";
}

void leave(Client& c, Leave how) {
  if (how == Leave::Reset) {
    linger hard{1, 0};  // closing then sends RST
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  if (how == Leave::ShutWrite) {
    ::shutdown(c.fd(), SHUT_WR);
  } else {
    c.close();
  }
}

// Asks every 10 ms and once more after the deadline, so a flag set during the last sleep still
// counts.
bool becomes_true(const std::atomic<bool>& flag, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (flag) return true;
    std::this_thread::sleep_for(10ms);
  }
  return flag;
}

class ClientGoneTest : public ::testing::TestWithParam<Leave> {
 protected:
  // gtest builds a new fixture for each test and parameter, so every case runs against a server of
  // its own.
  void SetUp() override { server.start(); }
  TestServer server;
};

TEST_P(ClientGoneTest, StreamedAnswerWaitingForItsNextPieceDropsItsBody) {
  Client c(server.port);
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nhost: t\r\n\r\n"));
  ASSERT_TRUE(c.read_until("first frame\n", 5s));
  // Gives the server time to settle into waiting for the next piece. The flag must still be false
  // then, or finding it true later would prove nothing about the client's leaving.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(server.state->gate->dropped);
  leave(c, GetParam());
  // The body has nothing to write while it waits, so a failed write cannot reveal the loss; the
  // server has to notice it on the socket within 1.5 seconds.
  EXPECT_TRUE(becomes_true(server.state->gate->dropped, 1500ms)) << name(GetParam());
}

TEST_P(ClientGoneTest, StreamedAnswerWaitingAgainAfterAWaitDropsItsBody) {
  Client c(server.port);
  ASSERT_TRUE(c.send("GET /pair-gated HTTP/1.1\r\nhost: t\r\n\r\n"));
  ASSERT_TRUE(c.read_until("\r\n\r\n", 5s));
  // Lets the body give one piece and wait again, so the client's leaving must be noticed in a
  // second wait and not just in the first.
  server.state->pair->first.trigger();
  // The piece arrives as one chunk: its size 2 in hex, then the two bytes ab.
  ASSERT_TRUE(c.read_until("2\r\nab\r\n", 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(server.state->pair->dropped);
  leave(c, GetParam());
  EXPECT_TRUE(becomes_true(server.state->pair->dropped, 1500ms)) << name(GetParam());
}

TEST_P(ClientGoneTest, ServiceCallInProgressIsCancelled) {
  Client c(server.port);
  // A length of 0 completes the request with its head, so the service call has no body left to
  // wait for.
  ASSERT_TRUE(c.send("POST /hold HTTP/1.1\r\nhost: t\r\ncontent-length: 0\r\n\r\n"));
  // The client gets no sign that the call has begun, so only a fixed pause can let it start.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(server.state->hold_ended);
  leave(c, GetParam());
  EXPECT_TRUE(becomes_true(server.state->hold_ended, 1500ms)) << name(GetParam());
}

TEST_P(ClientGoneTest, ServiceCallThatHasReadTheBodyIsCancelled) {
  Client c(server.port);
  // The body's end comes while the service reads it, so the watch takes the socket only then.
  ASSERT_TRUE(c.send("POST /read-hold HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  std::this_thread::sleep_for(150ms);
  // The zero-size chunk ends the body; from here on the request is complete and the client's
  // leaving must cancel the call.
  ASSERT_TRUE(c.send("0\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(server.state->hold_ended);
  leave(c, GetParam());
  EXPECT_TRUE(becomes_true(server.state->hold_ended, 1500ms)) << name(GetParam());
}

// Runs each of the four tests above once for every way of leaving, 12 cases in all.
INSTANTIATE_TEST_SUITE_P(Ways, ClientGoneTest, ::testing::Values(Leave::Close, Leave::Reset, Leave::ShutWrite));

class WatchedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  TestServer server;
};

TEST_F(WatchedServiceTest, RequestBytesArrivingDuringServiceAreKeptForTheNextRequest) {
  Client c(server.port);
  ASSERT_TRUE(c.send("GET /slow?400 HTTP/1.1\r\nhost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  // Arrives in pieces while the first request is still in service.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nhost: t\r\ncontent-length: 5\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send("hel"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send("lo"));
  // Answers come in the order of the requests. Bytes read during the first service call belong to
  // the second request, so hel and lo must join into the 5 announced bytes; losing them would
  // leave that request short.
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "slow done");
  auto second = c.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "hello");
}

TEST_F(WatchedServiceTest, BodyReadByTheServiceIsNotTakenByTheWatch) {
  Client c(server.port);
  // The service reads the body only as it arrives; the socket is its until the body is complete.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nhost: t\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  std::this_thread::sleep_for(150ms);
  // The size 6 counts the leading space, so the echoed body is the 11 bytes of both chunks joined.
  // A chunk taken by the watch would be missing from it.
  ASSERT_TRUE(c.send("6\r\n world\r\n0\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
}

TEST(SlowServiceTest, AnswerTakingLongerThanTheHeaderTimeoutIsWritten) {
  HttpLimits limits;
  // The limit must cover only the arrival of a request's head. This head is sent whole at once, so
  // the limit must not cut off the service that follows.
  limits.header_timeout = 300ms;
  TestServer server(limits);
  server.start();
  Client c(server.port);
  ASSERT_TRUE(c.send("GET /slow?900 HTTP/1.1\r\nhost: t\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "slow done");
}

}  // namespace
}  // namespace corvane::proxy::server::testing
