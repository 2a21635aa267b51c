#pragma once
// Runs the client on an io_context of its own thread; tests block on one coroutine at a time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "client/http_client.hpp"

namespace corvane::client::testing {

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  ~ClientFixture() override {
    work_.reset();
    ctx_.stop();
    thread_.join();
    // Let dropped responses finish leaving the pool, then take the client down with no thread running.
    ctx_.restart();
    ctx_.poll();
    client_ = HttpClient();
    ctx_.restart();
    ctx_.poll();
  }

  HttpClient& client(HttpClientSettings settings = {}) {
    // The same tests once more with every request through libcurl, as https and proxied requests go.
    if (std::getenv("CORVANE_TEST_LIBCURL_ONLY") != nullptr) settings.own_http1 = false;
    if (!client_.valid()) client_ = *HttpClient::create(ctx_.get_executor(), std::move(settings));
    return client_;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = boost::asio::co_spawn(ctx_, std::move(op), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  HttpClient client_;
};

// Every piece of a body, or the error that ended it.
inline boost::asio::awaitable<std::expected<std::string, gateway::TransportError>> read_all(HttpResponse& r) {
  std::string out;
  for (;;) {
    auto ev = co_await r.next_chunk();
    if (!ev) co_return std::unexpected(ev.error());
    if (!*ev) co_return out;
    out += **ev;
  }
}

}  // namespace corvane::client::testing
