// A send or a body read cancelled at any moment, even before the client's strand has taken the operation up, ends
// at once: the transfer is removed instead of running on to its deadline. Real sockets on 127.0.0.1, a runtime of
// several threads, many repetitions with the cancellation falling anywhere in the first 200 µs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "client/http_client.hpp"
#include "client/test_server.hpp"
#include "runtime/select.hpp"

namespace corvane::client::testing {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gateway::TransportErrorKind;

// Far beyond any scheduling hiccup, yet far below the deadline a lost cancellation would wait for.
constexpr auto kDeadline = 60s;
constexpr auto kStrayWait = 20s;
constexpr int kRounds = 400;

HttpRequest post(const TestServer& server) { return make_json_request(server.url("/v1/chat/completions"), {}, "{}"); }

class CancelRace : public ::testing::Test {
 protected:
  CancelRace() : work_(ctx_.get_executor()) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ctx_.run(); });
    client_ = *HttpClient::create(ctx_.get_executor());
  }
  ~CancelRace() override {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    ctx_.restart();
    ctx_.poll();
    client_ = HttpClient();
    ctx_.restart();
    ctx_.poll();
  }

  // Runs `op` and reports whether it ended within kStrayWait; a stray one is still waited for to its end, so that
  // nothing it references goes away under it.
  template <class T>
  bool ends_promptly(asio::awaitable<T> op) {
    auto fut = asio::co_spawn(ctx_, std::move(op), asio::use_future);
    if (fut.wait_for(kStrayWait) == std::future_status::ready) return true;
    fut.wait();
    return false;
  }

  void expect_no_live_transfers() {
    for (int i = 0; i < 1000 && client_.live_transfers() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(client_.live_transfers(), 0u);
  }

  std::chrono::microseconds next_delay() { return std::chrono::microseconds(gen_() % 201); }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  HttpClient client_;
  std::mt19937 gen_{std::random_device{}()};
};

TEST_F(CancelRace, ASendCancelledAtAnyMomentEndsAtOnce) {
  // Reads each request and never answers.
  TestServer server([](const RecordedRequest&, int) { return true; });
  int cancelled = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto delay = next_delay();
    int outcome = -1;
    const bool prompt = ends_promptly([&]() -> asio::awaitable<void> {
      auto request = post(server);
      auto sending = client_.send(std::move(request), std::chrono::steady_clock::now() + kDeadline);
      auto timer = runtime::sleep_for(delay);
      auto raced = co_await runtime::first_of(std::move(sending), std::move(timer));
      outcome = static_cast<int>(raced.index());
      if (raced.index() == 0) {
        const auto& result = std::get<0>(raced);
        ADD_FAILURE() << "a silent server answered: " << (result ? "a response" : result.error().to_string());
      }
    }());
    ASSERT_TRUE(prompt) << "round " << round << ": a send cancelled after " << delay.count()
                        << " us ran on to its deadline";
    cancelled += outcome == 1;
  }
  EXPECT_EQ(cancelled, kRounds);
  expect_no_live_transfers();
}

TEST_F(CancelRace, ABodyReadCancelledAtAnyMomentEndsAtOnce) {
  // Answers with a head whose body never comes.
  TestServer server([](const RecordedRequest&, int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: 100\r\n\r\n");
    return true;
  });
  for (int round = 0; round < kRounds; ++round) {
    const auto delay = next_delay();
    std::optional<TransportErrorKind> read_error;
    bool timer_won = false;
    const bool prompt = ends_promptly([&]() -> asio::awaitable<void> {
      auto request = post(server);
      auto sent = co_await client_.send(std::move(request), std::chrono::steady_clock::now() + kDeadline);
      if (!sent) {
        ADD_FAILURE() << sent.error().to_string();
        co_return;
      }
      HttpResponse response = std::move(*sent);
      auto reading = response.next_chunk(std::chrono::steady_clock::now() + kDeadline);
      auto timer = runtime::sleep_for(delay);
      auto raced = co_await runtime::first_of(std::move(reading), std::move(timer));
      timer_won = raced.index() == 1;
      if (raced.index() == 0 && !std::get<0>(raced)) read_error = std::get<0>(raced).error().kind;
    }());
    ASSERT_TRUE(prompt) << "round " << round << ": a read cancelled after " << delay.count()
                        << " us ran on to its deadline";
    EXPECT_TRUE(timer_won) << "round " << round;
    EXPECT_FALSE(read_error) << "round " << round;
  }
  expect_no_live_transfers();
}

}  // namespace
}  // namespace corvane::client::testing
