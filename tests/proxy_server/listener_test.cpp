/*
 * Drives a real server over loopback and judges its connection handling from the client side: the
 * cap on open connections, the header deadline, recovery after accept fails, and how both limits
 * are read from the environment. The socket tests give a TestServer its HttpLimits (connection
 * cap, then header timeout), call start(), and watch what the client receives and when. Upper time
 * bounds are several times the timeout, so a loaded machine does not fail them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/env.hpp"
#include "proxy_server/test_client.hpp"
#include "proxy_server/test_server.hpp"

namespace corvane::proxy::server::testing {
namespace CORVANE_UNITY_ID {

const std::string kHelloRequest = "GET /hello HTTP/1.1\r\nhost: t\r\n\r\n";

TEST(ListenerTest, SecondClientWaitsInBacklogUntilFirstCloses) {
  // With a cap of 1 the first connection holds the only permit, and the 15 s timeout is too long
  // to free it during the waits below.
  TestServer server(HttpLimits{1, 15s});
  server.start();
  Client first(server.port);
  ASSERT_TRUE(first.send(kHelloRequest));
  ASSERT_TRUE(first.read_response());

  Client second;
  ASSERT_TRUE(second.open(server.port));  // the kernel completes the handshake
  ASSERT_TRUE(second.send(kHelloRequest));
  EXPECT_FALSE(second.readable_within(500ms));

  first.close();
  auto r = second.read_response(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ListenerTest, SilentClientIsClosedAtHeaderTimeoutWithoutAnyByte) {
  const auto timeout = 400ms;
  TestServer server(HttpLimits{16, timeout});
  server.start();
  // No bytes at all, and a request line without the closing blank line: neither completes the
  // headers, so both must meet the same deadline.
  for (std::string sent : {"", "GET /hello HTTP/1.1\r\n"}) {
    SCOPED_TRACE(sent);
    auto start = std::chrono::steady_clock::now();
    Client c(server.port);
    ASSERT_TRUE(c.send(sent));
    std::string received;
    ASSERT_TRUE(c.wait_closed(20 * timeout, &received));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(received, "");
    EXPECT_GE(elapsed, timeout - 50ms);
    EXPECT_LT(elapsed, 10 * timeout);
  }
}

TEST(ListenerTest, FirstRequestBeforeDeadlineKeepsConnectionForLaterRequests) {
  const auto timeout = 600ms;
  TestServer server(HttpLimits{16, timeout});
  server.start();
  Client c(server.port);
  std::this_thread::sleep_for(timeout / 3);
  // An unknown path still counts as a routed first request.
  ASSERT_TRUE(c.send("GET /nowhere HTTP/1.1\r\nhost: t\r\n\r\n"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // After the 200 ms slept before the first request, these 400 ms bring the connection's age to at
  // least 600 ms, while the idle time since the answer stays below the timeout.
  std::this_thread::sleep_for(timeout * 2 / 3);  // past the first-headers deadline
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send(kHelloRequest));
    r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(timeout / 3);
  }
}

TEST(ListenerTest, ConnectionIdleAfterAnAnswerIsClosedAtHeaderTimeout) {
  const auto timeout = 400ms;
  TestServer server(HttpLimits{16, timeout});
  server.start();
  Client c(server.port);
  ASSERT_TRUE(c.send(kHelloRequest));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const auto start = std::chrono::steady_clock::now();
  std::string received;
  ASSERT_TRUE(c.wait_closed(20 * timeout, &received));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(received, "");
  // The clock starts once the client has read the answer, which can be after the server started
  // its own, so the margin is 100 ms here.
  EXPECT_GE(elapsed, timeout - 100ms);
  EXPECT_LT(elapsed, 10 * timeout);
}

TEST(ListenerTest, AcceptFailureIsRetriedAfterAPause) {
  TestServer server(HttpLimits{16, 15s});
  server.start();
  Client warm(server.port);  // the server's threads are up
  ASSERT_TRUE(warm.send(kHelloRequest));
  ASSERT_TRUE(warm.read_response());

  // Run out of file descriptors so that accept fails with EMFILE while the client waits in the backlog.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // A new descriptor takes the lowest free number, so 0 to fd are all in use. If fd is 20 the
  // limit becomes 21, and accept finds no number left.
  low.rlim_cur = static_cast<rlim_t>(fd + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::this_thread::sleep_for(500ms);
  // Restored before rc is checked, since a failing ASSERT leaves the test and would keep the low
  // limit for the whole process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(::send(fd, kHelloRequest.data(), kHelloRequest.size(), MSG_NOSIGNAL) > 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  char buf[16] = {};
  EXPECT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u);
  ::close(fd);
}

TEST(ListenerTest, LimitsFromEnvironment) {
  struct Case {
    const char* connections;
    const char* timeout;
    std::uint64_t want_connections;
    long want_ms;
  };
  // Each limit falls back on its own: " 8" gives the default 1024 while "+250" beside it counts.
  // Zero, a leading space and non-digits are refused, a leading plus is accepted, and
  // 2305843009213693951 (2^61 - 1) passes where one more does not.
  const Case cases[] = {
      {nullptr, nullptr, 1024, 15000}, {"0", "0", 1024, 15000},       {" 8", "+250", 1024, 250},
      {"abc", "x", 1024, 15000},       {"+8", "99", 8, 99},           {"2305843009213693951", "1", 2305843009213693951u, 1},
      {"2305843009213693952", "18446744073709551615", 1024, 15000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.connections ? tc.connections : "-") + " / " + (tc.timeout ? tc.timeout : "-"));
    tc.connections ? platform::env_set("CORVANE_HTTP_MAX_CONNECTIONS", tc.connections)
                   : platform::env_unset("CORVANE_HTTP_MAX_CONNECTIONS");
    tc.timeout ? platform::env_set("CORVANE_HTTP_HEADER_TIMEOUT_MS", tc.timeout)
               : platform::env_unset("CORVANE_HTTP_HEADER_TIMEOUT_MS");
    auto limits = http_limits_from_env();
    EXPECT_EQ(limits.max_connections, tc.want_connections);
    EXPECT_EQ(limits.header_timeout.count(), tc.want_ms);
  }
  platform::env_unset("CORVANE_HTTP_MAX_CONNECTIONS");
  platform::env_unset("CORVANE_HTTP_HEADER_TIMEOUT_MS");
}

}  // namespace
}  // namespace corvane::proxy::server::testing
