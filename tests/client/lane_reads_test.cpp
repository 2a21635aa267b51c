// Reads on a runtime shard, where a body that is already in is handed over at once instead of through the client's
// strand: the reader must see exactly what a read that waits would see.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/body/body_reader.hpp"
#include "client/http_client.hpp"
#include "client/test_server.hpp"
#include "runtime/runtime.hpp"

namespace corvane::client::testing {

using gateway::TransportErrorKind;

namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Lane {
  std::unique_ptr<runtime::Runtime> rt;
  HttpClient client;

  explicit Lane(HttpClientSettings settings = {}) {
    auto made = runtime::Runtime::create(1, 2);
    EXPECT_TRUE(made);
    rt = std::move(*made);
    client = *HttpClient::create(rt->executor(), std::move(settings));
  }

  // Runs `body` as a coroutine on a shard and waits for it.
  template <typename T>
  T on_shard(asio::awaitable<T> body) {
    auto fut = asio::co_spawn(runtime::connection_executor(rt->executor()), std::move(body), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the exchange did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  // Waits, without holding up the shard, until no transfer is live: whatever the server sent has been taken in.
  asio::awaitable<void> settle() {
    for (int i = 0; i < 500 && client.live_transfers() != 0; ++i) co_await pause(10ms);
    EXPECT_EQ(client.live_transfers(), 0u);
  }

  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }
};

std::string describe(const BodyEvent& ev) {
  if (!ev) return "error:" + std::to_string(static_cast<int>(ev.error().kind));
  if (!*ev) return "<end>";
  return **ev;
}

// Reads the body to its end or first error, each event described after `out`'s own.
asio::awaitable<std::vector<std::string>> read_rest(HttpResponse& resp, std::vector<std::string> out = {}) {
  for (;;) {
    auto reading = resp.next_chunk();
    auto ev = co_await std::move(reading);
    out.push_back(describe(ev));
    if (!ev || !*ev) break;
  }
  co_return out;
}

TEST(LaneReads, ABodyAlreadyInReadsAsOneThatArrivesLater) {
  struct Case {
    const char* name;
    std::string response;
    bool close_after;
    std::vector<std::string> pieces;  // with the end or the error last
  };
  const std::string body_error = "error:" + std::to_string(static_cast<int>(TransportErrorKind::Body));
  const std::vector<Case> cases = {
      {"sized", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", false, {"hello", "<end>"}},
      {"empty", "HTTP/1.1 204 No Content\r\n\r\n", false, {"<end>"}},
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
       {"abcde", "<end>"}},
      {"to the close", "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nuntil the end", true, {"until the end", "<end>"}},
      {"cut short", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly part", true, {"only part", body_error}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const RecordedRequest&, int fd) { return send_all(fd, c.response) && !c.close_after; });
    for (const bool wait_first : {true, false}) {
      SCOPED_TRACE(wait_first ? "read after the transfer ended" : "read at once");
      Lane lane;
      auto pieces = lane.on_shard([&]() -> asio::awaitable<std::vector<std::string>> {
        auto request = make_json_request(server.url(), {}, "{}");
        auto sending = lane.client.send(std::move(request));
        auto resp = co_await std::move(sending);
        if (!resp) co_return std::vector<std::string>{"send:" + resp.error().to_string()};
        if (wait_first) {
          auto settling = lane.settle();  // the answer is all in before the first read
          co_await std::move(settling);
        }
        auto reading = read_rest(*resp);
        co_return co_await std::move(reading);
      }());
      // The pieces may come split when read at once; joined, they must match.
      std::vector<std::string> expected = c.pieces;
      if (!wait_first && pieces.size() > expected.size()) {
        std::string joined;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) joined += pieces[i];
        pieces = {joined, pieces.back()};
      }
      EXPECT_EQ(pieces, expected);
    }
  }
}

// A reader past its deadline with the data already in sees the data or the deadline, each about half the time, and
// a deadline leaves the data to be read next.
TEST(LaneReads, ALateReaderSometimesSeesTheDeadlineAndNeverLosesTheData) {
  TestServer server([](const RecordedRequest&, int fd) { return send_all(fd, simple_response(200, "payload")); });
  Lane lane;
  int deadlines = 0;
  int data_first = 0;
  for (int i = 0; i < 64; ++i) {
    auto pieces = lane.on_shard([&]() -> asio::awaitable<std::vector<std::string>> {
      auto request = make_json_request(server.url(), {}, "{}");
      auto sending = lane.client.send(std::move(request));
      auto resp = co_await std::move(sending);
      if (!resp) co_return std::vector<std::string>{"send:" + resp.error().to_string()};
      auto settling = lane.settle();
      co_await std::move(settling);
      auto late = resp->next_chunk(std::chrono::steady_clock::now() - 1s);
      auto first = co_await std::move(late);
      auto reading = read_rest(*resp, {describe(first)});
      co_return co_await std::move(reading);
    }());
    const std::string deadline = "error:" + std::to_string(static_cast<int>(TransportErrorKind::Deadline));
    if (pieces.front() == deadline) {
      ++deadlines;
      EXPECT_EQ(pieces, (std::vector<std::string>{deadline, "payload", "<end>"}));
    } else {
      ++data_first;
      EXPECT_EQ(pieces, (std::vector<std::string>{"payload", "<end>"}));
    }
  }
  EXPECT_GT(deadlines, 0);
  EXPECT_GT(data_first, 0);
}

// A reader that falls behind pauses the transfer; reading what is already in starts it again, until the whole body
// has come through.
TEST(LaneReads, ReadingWhatIsInResumesAPausedTransfer) {
  constexpr std::size_t kTotal = 8u << 20;
  TestServer server([&](const RecordedRequest&, int fd) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kTotal) + "\r\n\r\n")) return false;
    const std::string block(64 * 1024, 'z');
    for (std::size_t sent = 0; sent < kTotal; sent += block.size())
      if (!send_all(fd, block)) return false;
    return true;
  });
  HttpClientSettings settings;
  settings.max_buffered_bytes = 64 << 10;
  Lane lane(settings);
  auto total = lane.on_shard([&]() -> asio::awaitable<std::size_t> {
    auto request = make_json_request(server.url(), {}, "{}");
    auto sending = lane.client.send(std::move(request));
    auto resp = co_await std::move(sending);
    if (!resp) co_return 0;
    std::size_t got = 0;
    for (int reads = 0;; ++reads) {
      // Now and then the reader waits, so that the transfer fills its buffer and pauses before the read.
      if (reads % 16 == 0) {
        auto waiting = Lane::pause(20ms);
        co_await std::move(waiting);
      }
      auto reading = resp->next_chunk();
      auto ev = co_await std::move(reading);
      if (!ev) {
        ADD_FAILURE() << ev.error().to_string();
        co_return got;
      }
      if (!*ev) co_return got;
      EXPECT_EQ((*ev)->find_first_not_of('z'), std::string::npos);
      got += (*ev)->size();
    }
  }());
  EXPECT_EQ(total, kTotal);
}

// On a shard the deadline timer is left waiting when a request ends: a later request due earlier than that wait
// still ends on time, and one due later is still answered.
TEST(LaneReads, DeadlinesAfterEarlierRequestsStillEndOnTime) {
  std::atomic<int> served{0};
  TestServer server([&](const RecordedRequest&, int fd) {
    if (served++ == 1) std::this_thread::sleep_for(1500ms);
    return send_all(fd, simple_response(200, "ok"));
  });
  Lane lane;
  auto exchange = [&](std::chrono::milliseconds head_within) -> asio::awaitable<std::string> {
    auto request = make_json_request(server.url(), {}, "{}");
    auto sending = lane.client.send(std::move(request), std::chrono::steady_clock::now() + head_within);
    auto resp = co_await std::move(sending);
    if (!resp) co_return "error:" + std::to_string(static_cast<int>(resp.error().kind));
    auto reading = resp->next_chunk();
    auto ev = co_await std::move(reading);
    co_return describe(ev);
  };
  EXPECT_EQ(lane.on_shard(exchange(60s)), "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lane.on_shard(exchange(200ms)),
            "error:" + std::to_string(static_cast<int>(TransportErrorKind::Deadline)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_EQ(lane.on_shard(exchange(60s)), "ok");
}

using BodyRead = std::expected<std::string, BodyReadError>;

std::string describe(const BodyRead& read) {
  if (!read) return "error:" + std::to_string(static_cast<int>(read.error().kind));
  return *read;
}

TEST(LaneReads, AWholeBodyAtHandReadsAsTheBoundedReadGivesIt) {
  struct Case {
    const char* name;
    std::string response;
    std::uint64_t max;
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"at the limit", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 5},
      {"announced over the limit", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 4},
      {"chunked over the limit", chunked, 4},
      {"chunked", chunked, 5},
      {"empty", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const RecordedRequest&, int fd) { return send_all(fd, c.response); });
    Lane lane;
    auto reads = lane.on_shard([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (const bool at_hand : {false, true}) {
        auto request = make_json_request(server.url(), {}, "{}");
        auto sending = lane.client.send(std::move(request));
        auto resp = co_await std::move(sending);
        if (!resp) co_return std::vector<std::string>{"send:" + resp.error().to_string()};
        auto settling = lane.settle();  // the answer is all in before it is read
        co_await std::move(settling);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        if (at_hand) {
          auto read = read_body_at_hand(*resp, 5s, deadline, c.max);
          out.push_back(read ? describe(*read) : "not at hand");
        } else {
          auto reading = read_body_bounded(std::move(*resp), 5s, deadline, c.max);
          auto read = co_await std::move(reading);
          out.push_back(describe(read));
        }
      }
      co_return out;
    }());
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1], reads[0]);
  }

  // A body still arriving is left whole to the bounded read.
  TestServer stall([](const RecordedRequest&, int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
    std::this_thread::sleep_for(2s);
    return false;
  });
  Lane lane;
  auto reads = lane.on_shard([&]() -> asio::awaitable<std::vector<std::string>> {
    auto request = make_json_request(stall.url(), {}, "{}");
    auto sending = lane.client.send(std::move(request));
    auto resp = co_await std::move(sending);
    if (!resp) co_return std::vector<std::string>{"send:" + resp.error().to_string()};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const bool answered = read_body_at_hand(*resp, 300ms, deadline, 100).has_value();
    auto reading = read_body_bounded(std::move(*resp), 300ms, deadline, 100);
    auto read = co_await std::move(reading);
    co_return std::vector<std::string>{answered ? "answered" : "not at hand", describe(read)};
  }());
  const std::string timeout = "error:" + std::to_string(static_cast<int>(BodyReadError::Kind::Timeout));
  EXPECT_EQ(reads, (std::vector<std::string>{"not at hand", timeout}));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::client::testing
