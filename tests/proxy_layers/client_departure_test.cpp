// Clients that go away over real sockets: the permit of their admitted request comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/body_limits.hpp"
#include "proxy/lifetime/admission.hpp"
#include "proxy/server/serve.hpp"
#include "proxy_server/h2_client.hpp"
#include "proxy_server/test_client.hpp"
#include "proxy_server/test_server.hpp"
#include "runtime/select.hpp"

namespace corvane::proxy::testing {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::BodyFrame;

// An event stream that never ends by itself: one event every 20 ms.
class TickingSource final : public server::BodySource {
 public:
  explicit TickingSource(std::shared_ptr<std::atomic<bool>> destroyed) : destroyed_(std::move(destroyed)) {}
  // Lets a test see that the server has dropped the stream, since nothing in the source itself
  // ever ends it.
  ~TickingSource() override { *destroyed_ = true; }
  asio::awaitable<BodyFrame> next() override {
    // The first event goes out without a wait, so a client gets data as soon as the stream opens;
    // later ones are 20 ms apart.
    if (n_ > 0) co_await runtime::sleep_for(20ms);
    co_return BodyFrame("data: " + std::to_string(n_++) + "\n\n");
  }

 private:
  std::shared_ptr<std::atomic<bool>> destroyed_;
  int n_ = 0;
};

// Set on the server's threads and polled from the test's thread, hence atomic.
struct DepartureObserved {
  std::atomic<bool> stream_destroyed{false};
  std::atomic<bool> slow_started{false};
  std::atomic<bool> slow_ended{false};
};

// The destructor runs when the handler returns and also when its suspended coroutine is destroyed,
// so abandoned work is recorded as well.
struct SlowEndMark {
  DepartureObserved* observed;
  ~SlowEndMark() { observed->slow_ended = true; }
};

// "/v1/chat/stream" streams until the client leaves, "/v1/chat" works for a minute, anything else answers at once.
server::Service chat_inner(std::shared_ptr<DepartureObserved> observed) {
  return [observed](server::Request r) -> asio::awaitable<server::Response> {
    auto body = co_await server::read_body(*r.body, 1 << 20);
    if (!body) co_return server::Response::empty(500);
    if (r.path() == "/v1/chat/stream") {
      // The source gets an aliasing pointer: it points at the one flag but shares ownership of the
      // whole DepartureObserved, so the flag is still there when the source is destroyed late.
      auto answer = server::Response::stream(
          200, std::make_unique<TickingSource>(std::shared_ptr<std::atomic<bool>>(observed, &observed->stream_destroyed)));
      answer.headers.add("content-type", "text/event-stream");
      co_return answer;
    }
    if (r.path() == "/v1/chat") {
      // Set up before slow_started is raised, so work that a test has seen start is certain to
      // record its end.
      SlowEndMark mark{observed.get()};
      observed->slow_started = true;
      co_await runtime::sleep_for(60s);
    }
    co_return server::Response::text(200, "done", "application/json");
  };
}

class ClientDepartureTest : public ::testing::Test {
 protected:
  // The work guard keeps io_.run() from returning while there is nothing to do yet, as the threads
  // start before the server is spawned.
  ClientDepartureTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto ex = io_.get_executor();
    // With a single permit, free_permits() is 0 while a request is admitted and 1 once it has
    // given the permit back.
    limits = dispatch::make_concurrency_limits(ex, dispatch::ConcurrencySettings{1, 0ms});
    // Admission is the outermost layer. Its 60 s lifetimes are far beyond the 10 s the tests wait,
    // so a permit that returns in time was not freed by a deadline.
    server::Service service =
        admission_layer(AdmissionState{limits, 60s, 60s})(native_body_limits(chat_inner(observed)));
    // Port 0 lets the system pick a free port, which is read back for the clients.
    auto acceptor = server::bind_listener(ex, {asio::ip::make_address("127.0.0.1"), 0}).value();
    port = acceptor.local_endpoint().port();
    auto connections = std::make_shared<runtime::AsyncSemaphore>(ex, 64);
    server::ConnectionListener listener(std::move(acceptor), 15000ms, connections);
    handle_ = server::ServerHandle::create(ex);
    done_ = asio::co_spawn(ex,
                           server::serve_http(std::move(listener), server::mark_first_headers(std::move(service)),
                                              handle_, server::plain_connection_settings(15000ms)),
                           asio::use_future);
  }

  // Order matters: the server and its connections finish while the threads still run the context,
  // and stop() must come before the joins because work_ would otherwise keep run() from returning.
  ~ClientDepartureTest() override {
    handle_->request_graceful_shutdown(1ms);
    done_.wait_for(10s);
    server::testing::wait_for_dropped_connections(io_.get_executor(), *handle_);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Polls `pred` for up to 10 s.
  static bool eventually(const std::function<bool()>& pred) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::size_t free_permits() const { return limits.request_semaphore->available(); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<DepartureObserved> observed = std::make_shared<DepartureObserved>();
  dispatch::ConcurrencyLimits limits;
  std::uint16_t port = 0;

 private:
  std::shared_ptr<server::ServerHandle> handle_;
  std::future<std::expected<void, std::string>> done_;
};

TEST_F(ClientDepartureTest, ClosingTheConnectionMidStreamGivesThePermitBack) {
  server::testing::Client client(port);
  ASSERT_TRUE(client.send("POST /v1/chat/stream HTTP/1.1\r\nhost: t\r\ncontent-length: 2\r\n\r\n{}"));
  std::string head;
  ASSERT_TRUE(client.read_until("\r\n\r\n", 10s, &head));
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  // "data: 2" is the third event, so the answer is well under way here; the permit is still taken,
  // which shows that it covers the streamed body and not just the handler.
  ASSERT_TRUE(client.read_until("data: 2\n\n", 10s));
  EXPECT_EQ(free_permits(), 0u);

  client.close();
  // Waits for both, as the source's destruction and the permit's return need not be visible at the
  // same moment.
  EXPECT_TRUE(eventually([&] { return free_permits() == 1 && observed->stream_destroyed; }));

  server::testing::Client next(port);
  ASSERT_TRUE(next.send("POST /v1/messages HTTP/1.1\r\nhost: t\r\ncontent-length: 2\r\n\r\n{}"));
  auto reply = next.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
}

// Over HTTP/2 the client can abandon one request and keep the connection, so the reset alone has
// to end the work.
TEST_F(ClientDepartureTest, ResettingAStreamWhileItsRequestRunsGivesThePermitBack) {
  server::testing::H2Client h2(port);
  ASSERT_TRUE(h2.connected());
  auto id = h2.submit("POST", "/v1/chat", {{"content-length", "2"}}, std::string("{}"));
  // Makes sure the handler is already asleep or about to be, so the reset meets running work and
  // not a request still on its way in.
  ASSERT_TRUE(h2.run_until([&] { return observed->slow_started.load(); }));
  EXPECT_EQ(free_permits(), 0u);

  h2.reset(id);
  // The work sleeps for 60 s, so an end seen here comes from the reset and not from the sleep
  // running out.
  ASSERT_TRUE(h2.run_until([&] { return observed->slow_ended && free_permits() == 1; }));

  // Sent on the same connection: resetting one stream must leave the others usable.
  auto after = h2.submit("POST", "/v1/messages", {{"content-length", "2"}}, std::string("{}"));
  ASSERT_TRUE(h2.wait_stream_closed(after));
  EXPECT_EQ(h2.stream(after).status, 200);
  EXPECT_EQ(h2.stream(after).body, "done");
}

}  // namespace
}  // namespace corvane::proxy::testing
