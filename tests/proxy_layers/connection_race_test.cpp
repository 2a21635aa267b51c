// Admitted requests served over real sockets by a runtime's shards, where the lifetime race runs the work in the
// connection's (or the stream's) own task: the deadline still ends work that hangs, at the deadline in force, the
// connection then serves its next request as usual, and a client that leaves or a shutdown still ends the work.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/lifetime/admission.hpp"
#include "proxy/server/serve.hpp"
#include "proxy_server/h2_client.hpp"
#include "proxy_server/test_client.hpp"
#include "proxy_server/test_server.hpp"
#include "runtime/select.hpp"
#include "tests/runtime/runtime_fixture.hpp"

namespace corvane::proxy::testing {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts rather than flags, because several requests run against one instance; the work is over
// when both are equal.
struct WorkSeen {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

// Counts the end in its destructor, so work cut off in the middle of a wait counts just like work
// that returned.
struct WorkEnd {
  WorkSeen* seen;
  ~WorkEnd() { ++seen->ended; }
};

// The request body says what the work does: "now" answers without a wait, "soon" after one, "hang" never, and
// "switch" moves to the stream deadline, then never answers.
server::Service racing_inner(std::shared_ptr<WorkSeen> seen) {
  return [seen](server::Request r) -> asio::awaitable<server::Response> {
    auto body = co_await server::read_body(*r.body, 1024);
    if (!body) co_return server::Response::empty(500);
    // Raised before the end marker exists, so ended cannot run ahead of started.
    ++seen->started;
    WorkEnd end{seen.get()};
    if (*body == "soon") co_await runtime::sleep_for(5ms);
    if (*body == "switch") {
      // A missing lifetime or one that has already expired gives 500, which keeps a broken setup
      // apart from the 504 the tests expect from the race.
      const auto* lifetime = r.extensions.get<LogicalRequestLifetime>();
      if (lifetime == nullptr || lifetime_expired(*lifetime, true)) co_return server::Response::empty(500);
    }
    // Far longer than both the 150 ms deadlines and the 10 s waits, so this work ends in time only
    // if something cuts it off.
    if (*body == "hang" || *body == "switch") co_await runtime::sleep_for(60s);
    co_return server::Response::text(200, "done:" + *body, "text/plain");
  };
}

class ConnectionRaceTest : public ::testing::Test {
 protected:
  // A method and not the constructor's work, since the deadlines differ from case to case. It
  // hands the current seen to the service, so a test that wants fresh counters must replace seen
  // first.
  void start(std::chrono::milliseconds unary, std::chrono::milliseconds stream) {
    auto ex = rt->executor();
    // One permit, so a request that kept it would show in all_work_ended().
    limits = dispatch::make_concurrency_limits(ex, dispatch::ConcurrencySettings{1, 0ms});
    server::Service service = admission_layer(AdmissionState{limits, unary, stream})(racing_inner(seen));
    auto acceptor = server::bind_listener(ex, {asio::ip::make_address("127.0.0.1"), 0}).value();
    port = acceptor.local_endpoint().port();
    auto connections = std::make_shared<runtime::AsyncSemaphore>(ex, 64);
    server::ConnectionListener listener(std::move(acceptor), 15000ms, connections);
    handle = server::ServerHandle::create(ex);
    done = asio::co_spawn(ex,
                          server::serve_http(std::move(listener), server::mark_first_headers(std::move(service)),
                                             handle, server::plain_connection_settings(15000ms)),
                          asio::use_future);
  }

  ~ConnectionRaceTest() override {
    // The future is valid only once start() has run. Waiting on it does not consume it, so this
    // branch is also taken after a test has already shut the server down.
    if (done.valid()) {
      handle->request_graceful_shutdown(1ms);
      done.wait_for(10s);
      server::testing::wait_for_dropped_connections(rt->executor(), *handle);
    }
  }

  static bool eventually(const std::function<bool()>& pred) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  static std::string chat(std::string_view body) {
    return "POST /v1/chat HTTP/1.1\r\nhost: t\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  }

  // Also true before any work has begun, when both counts are 0 and the permit is free, so callers
  // first wait for a reply or for started to move.
  bool all_work_ended() { return seen->ended == seen->started && limits.request_semaphore->available() == 1; }

  // Declared first and therefore destroyed last, after the limits and the server handle that were
  // made with its executor.
  std::unique_ptr<runtime::Runtime> rt = runtime::test::make_runtime(2);
  std::shared_ptr<WorkSeen> seen = std::make_shared<WorkSeen>();
  dispatch::ConcurrencyLimits limits;
  std::shared_ptr<server::ServerHandle> handle;
  std::future<std::expected<void, std::string>> done;
  std::uint16_t port = 0;
};

struct RaceCase {
  const char* body;
  std::chrono::milliseconds unary;
  std::chrono::milliseconds stream;
  int status;
};

// In each failing row only one deadline is short. "switch" has 60 s for the unary deadline, so a
// 504 within the wait shows that the 150 ms stream deadline took over.
const RaceCase kRaceCases[] = {
    {"now", 60s, 60s, 200},
    {"soon", 60s, 60s, 200},
    {"hang", 150ms, 60s, 504},
    {"switch", 60s, 150ms, 504},  // the stream deadline, nearer, is the one in force
};

// Each case answers as it must; the same connection then answers a request that waits, and one that does not.
TEST_F(ConnectionRaceTest, Http1DeadlineEndsHangingWorkAndTheConnectionServesOn) {
  for (const RaceCase& c : kRaceCases) {
    SCOPED_TRACE(c.body);
    // Fresh counters for each case, set before start() because the service copies the pointer
    // there.
    seen = std::make_shared<WorkSeen>();
    start(c.unary, c.stream);
    server::testing::Client client(port);
    ASSERT_TRUE(client.send(chat(c.body)));
    auto reply = client.read_response(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, std::string("done:") + c.body);
    } else {
      // Ties the 504 to the lifetime race by the text of its body.
      EXPECT_NE(reply->body.find("logical lifetime"), std::string::npos) << reply->body;
    }
    // Polled, as the reply can reach the client before the work is torn down and its permit
    // returned.
    EXPECT_TRUE(eventually([&] { return all_work_ended(); }));
    // "soon" waits 5 ms, well inside even the 150 ms deadline, so neither the earlier timeout nor
    // its timer may disturb these requests.
    for (const char* next : {"soon", "now"}) {
      ASSERT_TRUE(client.send(chat(next)));
      auto again = client.read_response(10s);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
      EXPECT_EQ(again->body, std::string("done:") + next);
    }
    // The next start() overwrites handle, done, limits and port, so this server has to be finished
    // before the loop goes on.
    handle->request_graceful_shutdown(1ms);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(ConnectionRaceTest, Http2DeadlineEndsHangingWorkAndTheConnectionServesOn) {
  for (const RaceCase& c : kRaceCases) {
    SCOPED_TRACE(c.body);
    seen = std::make_shared<WorkSeen>();
    start(c.unary, c.stream);
    server::testing::H2Client h2(port);
    ASSERT_TRUE(h2.connected());
    // The declared length must match the body, so it is taken from the case's own text.
    auto id = h2.submit("POST", "/v1/chat", {{"content-length", std::to_string(std::strlen(c.body))}},
                        std::string(c.body));
    ASSERT_TRUE(h2.wait_stream_closed(id));
    EXPECT_EQ(h2.stream(id).status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(h2.stream(id).body, std::string("done:") + c.body);
    } else {
      EXPECT_NE(h2.stream(id).body.find("logical lifetime"), std::string::npos) << h2.stream(id).body;
    }
    EXPECT_TRUE(eventually([&] { return all_work_ended(); }));
    // A new stream on the same connection: the deadline may end only the stream whose work hung.
    auto next = h2.submit("POST", "/v1/chat", {{"content-length", "4"}}, std::string("soon"));
    ASSERT_TRUE(h2.wait_stream_closed(next));
    EXPECT_EQ(h2.stream(next).status, 200);
    EXPECT_EQ(h2.stream(next).body, "done:soon");
    handle->request_graceful_shutdown(1ms);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  }
}

// Work that would outlive its client, or a shutdown's drain, ends with them and gives its permit back.
TEST_F(ConnectionRaceTest, ClientDepartureAndShutdownEndHangingWork) {
  // Both deadlines are 60 s, so within the 10 s waits only the client or the shutdown can end the
  // work. The three parts share one set of counters, which is why started is expected to reach 1,
  // then 2, then 3.
  start(60s, 60s);
  {
    server::testing::Client client(port);
    ASSERT_TRUE(client.send(chat("hang")));
    // Closing earlier could hit a request whose work had not begun, and the check below would then
    // pass without proving anything.
    ASSERT_TRUE(eventually([&] { return seen->started == 1; }));
    client.close();
    EXPECT_TRUE(eventually([&] { return all_work_ended(); }));
  }
  {
    server::testing::H2Client h2(port);
    ASSERT_TRUE(h2.connected());
    auto id = h2.submit("POST", "/v1/chat", {{"content-length", "4"}}, std::string("hang"));
    // Waits through run_until() and not eventually(), so the client's own connection keeps moving
    // while the condition is polled.
    ASSERT_TRUE(h2.run_until([&] { return seen->started == 2; }));
    h2.reset(id);
    ASSERT_TRUE(h2.run_until([&] { return all_work_ended(); }));
  }
  // This client stays connected to the end of the test, so its departure cannot be what ends the
  // work.
  server::testing::Client client(port);
  ASSERT_TRUE(client.send(chat("hang")));
  ASSERT_TRUE(eventually([&] { return seen->started == 3; }));
  // The work would need 60 s but the drain allows 50 ms; the server finishing within 10 s shows
  // that the drain did not wait for it.
  handle->request_graceful_shutdown(50ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return all_work_ended(); }));
}

}  // namespace
}  // namespace corvane::proxy::testing
