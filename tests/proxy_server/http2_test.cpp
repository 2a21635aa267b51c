#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "proxy_server/h2_client.hpp"
#include "proxy_server/test_client.hpp"
#include "proxy_server/test_server.hpp"

namespace corvane::proxy::server::testing {
namespace CORVANE_UNITY_ID {

const std::string kHello = "GET /hello HTTP/1.1\r\nhost: t\r\n\r\n";

std::size_t curl_append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlResult {
  long status = 0;
  long version = 0;
  std::string body;
};

// GET over HTTP/2 by prior knowledge through libcurl.
std::optional<CurlResult> curl_h2_get(std::uint16_t port, const std::string& path) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  CurlResult result;
  auto url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curl_append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  auto rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &result.version);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  return result;
}

TEST(Http2Test, ServesRoutesAndStreamsIncrementallyBesideHttp1OnOnePort) {
  TestServer server;
  server.start();
  H2Client h2(server.port);
  ASSERT_TRUE(h2.connected());

  auto hello = h2.submit("GET", "/hello");
  ASSERT_TRUE(h2.wait_stream_closed(hello));
  EXPECT_EQ(h2.stream(hello).status, 200);
  EXPECT_EQ(h2.stream(hello).body, "hello");
  EXPECT_EQ(h2.stream(hello).headers["content-length"], "5");
  EXPECT_EQ(h2.stream(hello).headers["content-type"], "text/plain");
  EXPECT_FALSE(h2.stream(hello).headers["date"].empty());
  EXPECT_EQ(h2.stream(hello).error_code, 0u);

  // Larger than the stream window: the body arrives as the service reads it.
  std::string upload(700 * 1024, 'u');
  for (std::size_t i = 0; i < upload.size(); i += 997) upload[i] = static_cast<char>('a' + i % 26);
  auto echo = h2.submit("POST", "/echo", {{"content-length", std::to_string(upload.size())}}, upload);
  ASSERT_TRUE(h2.wait_stream_closed(echo));
  EXPECT_EQ(h2.stream(echo).status, 200);
  EXPECT_EQ(h2.stream(echo).headers["x-method"], "POST");
  EXPECT_TRUE(h2.stream(echo).body == upload);

  auto head = h2.submit("HEAD", "/hello");
  ASSERT_TRUE(h2.wait_stream_closed(head));
  EXPECT_EQ(h2.stream(head).status, 200);
  EXPECT_EQ(h2.stream(head).headers["content-length"], "5");
  EXPECT_EQ(h2.stream(head).body, "");

  // Framing headers set by a service never reach the wire; the connection writes its own.
  auto framing = h2.submit("GET", "/framing");
  ASSERT_TRUE(h2.wait_stream_closed(framing));
  EXPECT_EQ(h2.stream(framing).headers["content-length"], "3");
  EXPECT_EQ(h2.stream(framing).headers.count("connection"), 0u);
  auto bad = h2.submit("GET", "/bad-header");
  ASSERT_TRUE(h2.wait_stream_closed(bad));
  EXPECT_EQ(h2.stream(bad).status, 500);
  EXPECT_EQ(h2.stream(bad).headers.count("x-injected"), 0u);

  // A streamed answer: the first frame arrives while the source still holds back the second.
  auto stream = h2.submit("GET", "/stream");
  ASSERT_TRUE(h2.run_until([&] { return h2.stream(stream).body == "first frame\n"; }));
  EXPECT_FALSE(h2.stream(stream).closed);
  EXPECT_EQ(h2.stream(stream).headers.count("content-length"), 0u);

  // Meanwhile an HTTP/1.1 client and libcurl over HTTP/2 are served on the same port.
  Client h1(server.port);
  ASSERT_TRUE(h1.send(kHello));
  auto r = h1.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  auto via_curl = curl_h2_get(server.port, "/hello");
  ASSERT_TRUE(via_curl);
  EXPECT_EQ(via_curl->status, 200);
  EXPECT_EQ(via_curl->version, static_cast<long>(CURL_HTTP_VERSION_2_0));
  EXPECT_EQ(via_curl->body, "hello");

  EXPECT_FALSE(h2.stream(stream).closed);
  server.state->gate->second_frame.trigger();
  ASSERT_TRUE(h2.wait_stream_closed(stream));
  EXPECT_EQ(h2.stream(stream).body, "first frame\nsecond frame\n");
  EXPECT_EQ(h2.stream(stream).error_code, 0u);
  EXPECT_EQ(h2.stream(stream).status, 200);
}

TEST(Http2Test, ManyConcurrentStreamsOnSeveralConnections) {
  TestServer server;
  server.start();
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<std::vector<std::int32_t>> ids(4);
  for (int c = 0; c < 4; ++c) {
    clients.push_back(std::make_unique<H2Client>(server.port));
    for (int i = 0; i < 100; ++i) {
      ids[c].push_back(i % 2 ? clients[c]->submit("GET", "/hello")
                             : clients[c]->submit("POST", "/echo", {}, std::string(1000 + i, 'p')));
    }
  }
  auto all_closed = [&] {
    for (int c = 0; c < 4; ++c) {
      for (auto id : ids[c]) {
        if (!clients[c]->stream(id).closed) return false;
      }
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!all_closed() && std::chrono::steady_clock::now() < deadline) {
    for (auto& c : clients) c->pump(5ms);
  }
  ASSERT_TRUE(all_closed());
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 100; ++i) {
      const auto& st = clients[c]->stream(ids[c][static_cast<std::size_t>(i)]);
      EXPECT_EQ(st.status, 200);
      EXPECT_EQ(st.body, i % 2 ? std::string("hello") : std::string(1000 + static_cast<std::size_t>(i), 'p'));
    }
  }
}

TEST(Http2Test, SettingsAdvertiseLimitsAndAnOversizedHeaderListIsRefusedOnItsStream) {
  TestServer server;
  server.start();
  H2Client h2(server.port);
  auto first = h2.submit("GET", "/hello");
  ASSERT_TRUE(h2.wait_stream_closed(first));
  EXPECT_EQ(h2.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 128u);
  EXPECT_EQ(h2.remote_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 65536u);

  struct Case {
    int fields;
    int status;
  };
  // Each field counts 1000 + 7 + 32 bytes; the pseudo-headers add about 150.
  for (const Case& tc : {Case{62, 200}, Case{64, 431}, Case{100, 431}}) {
    SCOPED_TRACE(tc.fields);
    std::vector<std::pair<std::string, std::string>> headers;
    for (int i = 0; i < tc.fields; ++i) headers.emplace_back("x-f" + std::to_string(1000 + i), std::string(1000, 'v'));
    auto id = h2.submit("GET", "/hello", headers);
    ASSERT_TRUE(h2.wait_stream_closed(id));
    EXPECT_EQ(h2.stream(id).status, tc.status);
  }
  // The refusal is per stream: the connection keeps serving.
  auto after = h2.submit("GET", "/hello");
  ASSERT_TRUE(h2.wait_stream_closed(after));
  EXPECT_EQ(h2.stream(after).status, 200);
  EXPECT_FALSE(h2.connection_closed());
  EXPECT_EQ(server.state->requests.load(), 3);  // refused requests never reach the service

  // A header block split over more frames than nghttp2 accepts ends its connection, with a GOAWAY.
  H2Client flood(server.port);
  std::vector<std::pair<std::string, std::string>> headers;
  for (int i = 0; i < 200; ++i) headers.emplace_back("x-f" + std::to_string(1000 + i), std::string(1000, 'v'));
  flood.submit("GET", "/hello", headers);
  EXPECT_TRUE(flood.wait_connection_closed());
  EXPECT_TRUE(flood.goaway_received());
}

TEST(Http2Test, UnreadRequestBodiesDoNotHoldTheConnectionWindow) {
  TestServer server;
  server.start();
  H2Client h2(server.port);
  // Together far more than the connection window; the service answers without reading any of them.
  for (int i = 0; i < 4; ++i) {
    auto id = h2.submit("POST", "/hello", {}, std::string(700 * 1024, 'b'));
    ASSERT_TRUE(h2.wait_stream_closed(id));
    EXPECT_EQ(h2.stream(id).status, 200);
    EXPECT_EQ(h2.stream(id).body, "hello");
  }
  auto echo = h2.submit("POST", "/echo", {}, std::string(300 * 1024, 'e'));
  ASSERT_TRUE(h2.wait_stream_closed(echo));
  EXPECT_EQ(h2.stream(echo).status, 200);
  EXPECT_EQ(h2.stream(echo).body.size(), 300u * 1024);
}

TEST(Http2Test, FailingBodyResetsItsStreamOnly) {
  TestServer server;
  server.start();
  H2Client h2(server.port);
  auto id = h2.submit("GET", "/stream-fail");
  ASSERT_TRUE(h2.run_until([&] { return h2.stream(id).body == "first frame\n"; }));
  server.state->gate->second_frame.trigger();
  ASSERT_TRUE(h2.wait_stream_closed(id));
  EXPECT_TRUE(h2.stream(id).reset_received);
  EXPECT_EQ(h2.stream(id).error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(h2.stream(id).body, "first frame\n");
  auto after = h2.submit("GET", "/hello");
  ASSERT_TRUE(h2.wait_stream_closed(after));
  EXPECT_EQ(h2.stream(after).status, 200);
}

TEST(Http2Test, ABodyThatNeverArrivesIsAnswered408OnItsStreamAndTheConnectionStays) {
  ConnectionSettings settings = plain_connection_settings(HttpLimits{}.header_timeout);
  settings.http2.body_idle_timeout = 300ms;  // a body's byte is awaited that long
  TestServer server(HttpLimits{}, settings);
  server.start();
  H2Client h2(server.port);
  const auto began = std::chrono::steady_clock::now();
  auto id = h2.submit_open("POST", "/echo");
  ASSERT_TRUE(h2.run_until([&] { return h2.stream(id).status != 0; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  EXPECT_EQ(h2.stream(id).status, 408);
  auto after = h2.submit("GET", "/hello");
  ASSERT_TRUE(h2.wait_stream_closed(after));
  EXPECT_EQ(h2.stream(after).status, 200);
  EXPECT_FALSE(h2.connection_closed());
}

TEST(Http2Test, ClientResetDropsTheStreamsBodyAtOnce) {
  TestServer server;
  server.start();
  H2Client h2(server.port);
  auto id = h2.submit("GET", "/stream");
  ASSERT_TRUE(h2.run_until([&] { return h2.stream(id).body == "first frame\n"; }));
  EXPECT_FALSE(server.state->gate->dropped.load());
  h2.reset(id);
  // The source is waiting for its second frame; the reset cancels that wait and drops it.
  ASSERT_TRUE(h2.run_until([&] { return server.state->gate->dropped.load(); }));
  auto after = h2.submit("GET", "/hello");
  ASSERT_TRUE(h2.wait_stream_closed(after));
  EXPECT_EQ(h2.stream(after).status, 200);
}

TEST(Http2Test, GracefulShutdownSendsGoawayAndLetsTheOpenStreamFinish) {
  TestServer server;
  server.start();
  H2Client h2(server.port);
  H2Client idle(server.port);
  auto warm = idle.submit("GET", "/hello");
  ASSERT_TRUE(idle.wait_stream_closed(warm));
  auto id = h2.submit("GET", "/stream");
  ASSERT_TRUE(h2.run_until([&] { return h2.stream(id).body == "first frame\n"; }));

  server.handle->request_graceful_shutdown();
  ASSERT_TRUE(h2.run_until([&] { return h2.goaway_received(); }));
  // The idle connection is told too and closes once its GOAWAY round is done.
  EXPECT_TRUE(idle.wait_connection_closed());
  EXPECT_TRUE(idle.goaway_received());
  std::this_thread::sleep_for(100ms);
  Client late;
  EXPECT_FALSE(late.open(server.port));
  EXPECT_FALSE(server.finished_within(300ms));

  server.state->gate->second_frame.trigger();
  ASSERT_TRUE(h2.wait_stream_closed(id));
  EXPECT_EQ(h2.stream(id).body, "first frame\nsecond frame\n");
  EXPECT_EQ(h2.stream(id).error_code, 0u);
  EXPECT_GE(h2.goaway_last_stream(), id);
  EXPECT_TRUE(h2.wait_connection_closed());
  EXPECT_TRUE(server.finished_within(10s));
  EXPECT_EQ(server.handle->connection_count(), 0u);
}

TEST(Http2Test, HardSignalAfterTheDrainDeadlineDropsTheOpenStream) {
  TestServer server;
  server.start();
  H2Client h2(server.port);
  auto id = h2.submit("GET", "/stream");
  ASSERT_TRUE(h2.run_until([&] { return h2.stream(id).body == "first frame\n"; }));
  server.handle->request_graceful_shutdown(300ms);
  EXPECT_TRUE(h2.wait_connection_closed());
  EXPECT_FALSE(h2.stream(id).closed && h2.stream(id).error_code == 0);
  EXPECT_EQ(h2.stream(id).body, "first frame\n");
  EXPECT_TRUE(server.finished_within(10s));
  // The source was dropped with its connection.
  for (int i = 0; i < 500 && !server.state->gate->dropped.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.state->gate->dropped.load());
}

TEST(Http2Test, FirstHeadersDeadline) {
  const auto timeout = 600ms;
  TestServer server(HttpLimits{16, timeout});
  server.start();

  // Only the preface and settings, no request: closed at the deadline.
  H2Client silent(server.port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.wait_connection_closed(20 * timeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeout - 100ms);

  // A first request before the deadline keeps the connection for later streams past it.
  H2Client h2(server.port);
  std::this_thread::sleep_for(timeout / 3);
  auto first = h2.submit("GET", "/nowhere");
  ASSERT_TRUE(h2.wait_stream_closed(first));
  EXPECT_EQ(h2.stream(first).status, 404);
  h2.run_until([] { return false; }, timeout);  // well past the deadline, answering pings as a client does
  for (int i = 0; i < 2; ++i) {
    auto later = h2.submit("GET", "/hello");
    ASSERT_TRUE(h2.wait_stream_closed(later));
    EXPECT_EQ(h2.stream(later).status, 200);
  }
  EXPECT_FALSE(h2.connection_closed());
}

TEST(Http2Test, KeepAlivePingsCloseOnlyASilentPeer) {
  ConnectionSettings settings = plain_connection_settings(15s);
  settings.http2.keepalive_interval = 200ms;
  settings.http2.keepalive_timeout = 300ms;
  TestServer server(HttpLimits{16, 15s}, settings);
  server.start();

  H2Client answering(server.port);
  H2Client mute(server.port, H2Client::Options{.auto_ping_ack = false});
  for (auto* c : {&answering, &mute}) {
    auto id = c->submit("GET", "/hello");
    ASSERT_TRUE(c->wait_stream_closed(id));
  }
  // Both are read; only the mute one leaves pings unanswered.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!mute.connection_closed() && std::chrono::steady_clock::now() < deadline) {
    mute.pump(10ms);
    answering.pump(10ms);
  }
  EXPECT_TRUE(mute.connection_closed());
  // Several ping rounds later the answering client is still connected and served.
  answering.run_until([] { return false; }, 1500ms);
  EXPECT_FALSE(answering.connection_closed());
  auto id = answering.submit("GET", "/hello");
  ASSERT_TRUE(answering.wait_stream_closed(id));
  EXPECT_EQ(answering.stream(id).status, 200);
}

// A client that stops reading a huge streamed answer: what the server pulls from the body source stays within
// the flow-control window (small client window) or the socket buffers (huge client window), and stops growing.
TEST(Http2Test, SlowReaderBoundsWhatIsPulledFromTheBody) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> window;
    std::uint64_t max_frames;
  };
  constexpr std::uint64_t kFrames = 8192;  // 512 MiB
  const Case cases[] = {
      {"client window 64 KiB", std::nullopt, 6},
      // Bounded by the kernel's socket buffers (a few MiB on loopback) plus one write batch.
      {"client window 2 GiB", 0x7fffffff, 48 * 1024 * 1024 / CountingSource::kFrameSize},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer server;
    server.start();
    auto& big = *server.state->big;
    {
      H2Client h2(server.port, H2Client::Options{.window = tc.window});
      auto id = h2.submit("GET", "/big?" + std::to_string(kFrames));
      ASSERT_TRUE(h2.run_until([&] { return h2.stream(id).status == 200; }));
      // Stop reading; let the server run into the limit.
      std::this_thread::sleep_for(1500ms);
      auto pulled = big.pulled.load();
      std::this_thread::sleep_for(1000ms);
      EXPECT_EQ(big.pulled.load(), pulled);
      EXPECT_LE(pulled, tc.max_frames);
      EXPECT_FALSE(big.dropped.load());
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      std::printf("[ slow reader, %s ] frames pulled: %llu of %llu; peak RSS of the test process: %ld KiB\n", tc.name,
                  static_cast<unsigned long long>(pulled), static_cast<unsigned long long>(kFrames),
                  usage.ru_maxrss);
    }
    // The client went away: the source is dropped.
    for (int i = 0; i < 500 && !big.dropped.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(big.dropped.load());
  }
}

}  // namespace
}  // namespace corvane::proxy::server::testing
