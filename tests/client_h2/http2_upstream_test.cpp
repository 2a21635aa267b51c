// The upstream client over HTTP/2 (prior knowledge), against our own server core as the upstream: back-pressure
// reaching the server through flow control, cancellation resetting the stream, and multiplexing on one connection.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_fixture.hpp"
#include "proxy_server/test_server.hpp"

namespace corvane::client::testing {

using gateway::TransportError;
using gateway::TransportErrorKind;

namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Upstream = proxy::server::testing::TestServer;
using proxy::server::testing::CountingSource;

constexpr std::uint64_t kFrame = CountingSource::kFrameSize;

HttpRequest get(const Upstream& server, const std::string& target) {
  HttpRequest r;
  r.method = "GET";
  r.url = "http://127.0.0.1:" + std::to_string(server.port) + target;
  return r;
}

// A wide deadline turns a stall into a failure rather than a hung test.
constexpr auto kStall = 20s;

asio::awaitable<SendResult> send(HttpClient& c, HttpRequest r) {
  co_return co_await c.send(std::move(r), std::chrono::steady_clock::now() + kStall);
}

// Bytes of the rest of a body, or the error that ended it.
asio::awaitable<std::expected<std::uint64_t, TransportError>> count_rest(HttpResponse& r, std::size_t max_piece) {
  std::uint64_t total = 0;
  for (;;) {
    auto ev = co_await r.next_chunk(std::chrono::steady_clock::now() + kStall);
    if (!ev) co_return std::unexpected(ev.error());
    if (!*ev) co_return total;
    if ((*ev)->size() > max_piece + (1u << 20)) co_return std::unexpected(TransportError{TransportErrorKind::Other, "piece too large"});
    total += (*ev)->size();
  }
}

// Waits until `value` has not changed for `quiet`, or `limit` passed; gives the settled value.
template <typename F>
std::uint64_t settle(F value, std::chrono::milliseconds quiet, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto last = value();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    const auto now = value();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      break;
    }
  }
  return last;
}

// libcurl from 8.0.0 on reuses (and multiplexes) a prior-knowledge connection.
bool curl_reuses_h2c() { return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000; }

template <typename F>
bool eventually(F done, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Http2Upstream : public ClientFixture {
 protected:
  Http2Upstream() { server.start(); }

  HttpClient& h2_client() {
    HttpClientSettings s;
    s.http2_prior_knowledge = true;
    s.max_buffered_bytes = 1 << 20;
    return client(s);
  }

  Upstream server;
};

TEST_F(Http2Upstream, SlowReaderStopsTheServerProducing) {
  constexpr std::uint64_t kFrames = 4096;  // 256 MiB
  auto& c = h2_client();
  auto resp = run(send(c, get(server, "/big?" + std::to_string(kFrames))));
  ASSERT_TRUE(resp) << resp.error().to_string();
  ASSERT_EQ(resp->status(), 200);
  ASSERT_EQ(resp->http_version(), 20);
  auto first = run(resp->next_chunk());
  ASSERT_TRUE(first && *first);

  auto& pulled = server.state->big->pulled;
  // On a loaded machine the server can go quiet for a while only because it was not scheduled: a rise after the
  // quiet spell settles again, a few times, before it counts as production that did not stop.
  auto stalled = settle([&] { return pulled.load(); }, 800ms, 30s);
  auto later = stalled;
  for (int tries = 0; tries < 3; ++tries) {
    std::this_thread::sleep_for(500ms);
    later = pulled.load();
    if (later - stalled <= 2) break;
    stalled = settle([&] { return pulled.load(); }, 800ms, 30s);
  }
  std::cout << "[ figures ] frames produced while stalled: " << stalled << " of " << kFrames << " ("
            << stalled * kFrame / 1024 << " KiB); read so far " << (*first)->size() / 1024 << " KiB; held beyond the "
            << "reader: " << (stalled * kFrame - (*first)->size()) / 1024 << " KiB\n";
  // Flow-control windows plus the pause threshold: far below the body, and no longer growing.
  EXPECT_LT(stalled, kFrames / 2) << "the server kept producing while nobody read";
  EXPECT_LE(later - stalled, 2u) << "production did not stop";
  EXPECT_FALSE(server.state->big->dropped);

  const auto start = std::chrono::steady_clock::now();
  auto rest = run(count_rest(*resp, c.settings().max_chunk_bytes), 180s);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(rest) << rest.error().to_string();
  EXPECT_EQ((*first)->size() + *rest, kFrames * kFrame);
  EXPECT_EQ(pulled.load(), kFrames);
  std::cout << "[ figures ] rest of the body read in " << took << " s (" << (*rest / 1048576.0) / took << " MiB/s)\n";
  EXPECT_TRUE(eventually([&] { return c.live_transfers() == 0; }));
}

TEST_F(Http2Upstream, DroppingAResponseMidBodyResetsTheStream) {
  auto& c = h2_client();
  {
    auto resp = run(send(c, get(server, "/big?100000")));
    ASSERT_TRUE(resp) << resp.error().to_string();
    ASSERT_EQ(resp->http_version(), 20);
    auto ev = run(resp->next_chunk());
    ASSERT_TRUE(ev && *ev);
    EXPECT_EQ(c.live_transfers(), 1u);
    EXPECT_FALSE(server.state->big->dropped);
  }
  EXPECT_TRUE(eventually([&] { return c.live_transfers() == 0; }));
  EXPECT_TRUE(eventually([&] { return server.state->big->dropped.load(); }))
      << "the server still holds the body source of a dropped response";
  const auto pulled = server.state->big->pulled.load();
  std::cout << "[ figures ] frames produced before the reset: " << pulled << ", server connections after it: "
            << server.handle->connection_count() << "\n";

  // The client is still usable afterwards.
  auto again = run(send(c, get(server, "/hello")));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->status(), 200);
  auto body = run(read_all(*again));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello");
}

TEST_F(Http2Upstream, ConcurrentRequestsShareOneConnection) {
  constexpr std::uint64_t kFrames = 64;  // 4 MiB each, more than the pause threshold
  constexpr int kRequests = 6;
  auto& c = h2_client();
  std::vector<HttpResponse> open;
  for (int i = 0; i < kRequests; ++i) {
    auto resp = run(send(c, get(server, "/big?" + std::to_string(kFrames))));
    ASSERT_TRUE(resp) << resp.error().to_string();
    EXPECT_EQ(resp->http_version(), 20);
    open.push_back(std::move(*resp));
  }
  EXPECT_EQ(c.live_transfers(), static_cast<std::size_t>(kRequests));
  // Older libcurl cannot reuse a prior-knowledge connection, so the client gives each request its own there.
  const std::size_t connections = curl_reuses_h2c() ? 1u : static_cast<std::size_t>(kRequests);
  EXPECT_EQ(server.handle->connection_count(), connections);
  std::cout << "[ figures ] server connections for " << kRequests << " concurrent requests: "
            << server.handle->connection_count() << "\n";

  // Read the bodies round-robin, so every stream is paused and resumed in turn.
  std::vector<std::uint64_t> got(kRequests, 0);
  std::vector<bool> done(kRequests, false);
  int left = kRequests;
  while (left > 0) {
    for (int i = 0; i < kRequests; ++i) {
      if (done[i]) continue;
      auto ev = run(open[i].next_chunk(std::chrono::steady_clock::now() + kStall));
      ASSERT_TRUE(ev) << ev.error().to_string();
      if (!*ev) {
        done[i] = true;
        --left;
      } else {
        got[i] += (*ev)->size();
      }
    }
  }
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(got[i], kFrames * kFrame) << "request " << i;
  EXPECT_EQ(server.state->requests.load(), kRequests);
}

// A request after a finished one (a pooled connection, where one is kept) still works.
TEST_F(Http2Upstream, RequestsInARowSucceed) {
  auto& c = h2_client();
  for (int i = 0; i < 3; ++i) {
    auto resp = run(send(c, get(server, "/hello")));
    ASSERT_TRUE(resp) << "request " << i << ": " << resp.error().to_string();
    EXPECT_EQ(resp->http_version(), 20);
    auto body = run(read_all(*resp));
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(*body, "hello");
  }
}

// One stalled reader must not hold the whole connection: a sibling stream on it still completes.
TEST_F(Http2Upstream, StalledStreamDoesNotStarveItsNeighbour) {
  auto& c = h2_client();
  auto stalled = run(send(c, get(server, "/big?4096")));
  ASSERT_TRUE(stalled) << stalled.error().to_string();
  auto first = run(stalled->next_chunk());
  ASSERT_TRUE(first && *first);
  settle([&] { return server.state->big->pulled.load(); }, 800ms, 30s);

  auto other = run(send(c, get(server, "/big?512")));
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(server.handle->connection_count(), curl_reuses_h2c() ? 1u : 2u);
  auto rest = run(count_rest(*other, c.settings().max_chunk_bytes));
  ASSERT_TRUE(rest) << rest.error().to_string();
  EXPECT_EQ(*rest, 512 * kFrame);
}

}  // namespace
}  // namespace corvane::client::testing
