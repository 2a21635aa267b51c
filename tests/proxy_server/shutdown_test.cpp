/*
 * Checks what a graceful shutdown does to connections in different states: an idle one is closed
 * at once, a request in flight is answered first, a new connection is refused, and a drain limit
 * cuts off what takes too long. Each test first brings its connections into the wanted state, then
 * requests the shutdown through the server's handle and waits for serve_http to return.
 */
#include <gtest/gtest.h>

#include "proxy_server/test_client.hpp"
#include "proxy_server/test_server.hpp"

namespace corvane::proxy::server::testing {
namespace CORVANE_UNITY_ID {

TEST(ShutdownTest, GracefulFinishesInFlightClosesIdleAndRefusesNew) {
  TestServer server;
  server.start();
  Client idle(server.port);
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nhost: t\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());
  Client busy(server.port);
  ASSERT_TRUE(busy.send("GET /slow?1500 HTTP/1.1\r\nhost: t\r\n\r\n"));
  // Lets the request reach the service, so that the shutdown finds it in flight.
  std::this_thread::sleep_for(200ms);

  server.handle->request_graceful_shutdown();
  EXPECT_TRUE(idle.wait_closed(1000ms));  // at once, long before the slow request ends
  std::this_thread::sleep_for(100ms);
  Client late;
  EXPECT_FALSE(late.open(server.port));

  auto r = busy.read_response(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(busy.wait_closed(10s));
  EXPECT_TRUE(server.finished_within(10s));
  EXPECT_EQ(server.handle->connection_count(), 0u);
}

TEST(ShutdownTest, DrainDeadlineDropsSlowResponse) {
  TestServer server;
  server.start();
  Client busy(server.port);
  ASSERT_TRUE(busy.send("GET /slow?30000 HTTP/1.1\r\nhost: t\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  server.handle->request_graceful_shutdown(300ms);
  std::string received;
  EXPECT_TRUE(busy.wait_closed(10s, &received));
  EXPECT_EQ(received, "");
  EXPECT_TRUE(server.finished_within(10s));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The 300 ms drain limit decides, not the 30 s answer.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3000ms);
}

TEST(ShutdownTest, StreamInProgressKeepsServerUntilItEnds) {
  TestServer server;
  server.start();
  Client c(server.port);
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nhost: t\r\n\r\n"));
  ASSERT_TRUE(c.read_until("first frame\n\r\n", 10s));
  server.handle->request_graceful_shutdown();
  // The stream is parked at its gate, which only the trigger below opens.
  EXPECT_FALSE(server.finished_within(300ms));
  server.state->gate->second_frame.trigger();
  // The zero chunk proves that the body was completed and not cut off.
  ASSERT_TRUE(c.read_until("0\r\n\r\n", 10s));
  EXPECT_TRUE(c.wait_closed(10s));
  EXPECT_TRUE(server.finished_within(10s));
}

}  // namespace
}  // namespace corvane::proxy::server::testing
