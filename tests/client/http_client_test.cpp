/*
 * Runs HttpClient against TestServer instances whose handlers write raw response bytes to the
 * socket, so that connection, framing, coding, proxy and timing behaviour is seen end to end. A
 * test typically sends through the send helper, waits for the head with run, and then reads the
 * body with read_all or next_chunk; errors of either stage are checked by kind. A handler's return
 * value says whether the server keeps the connection open. The server's counters show how many
 * connections were made, and live_transfers shows whether the client has let go of a transfer.
 * Handlers run alongside the test, so the changing state they share is atomic or guarded by a
 * mutex.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <dlfcn.h>
#include <zlib.h>
#include <zstd.h>
#include <brotli/encode.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <filesystem>
#include <random>

#include "client/client_fixture.hpp"
#include "client/retry.hpp"
#include "client/test_server.hpp"
#include "gateway/gateway_error.hpp"
#include "runtime/runtime.hpp"
#include "test_support/scoped_env.hpp"

namespace corvane::client::testing {

using gateway::HeaderList;
using gateway::TransportErrorKind;

namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string sample_text(std::size_t n) {
  std::string s;
  // The fixed seed gives the same text in each run, so a failure can be repeated. The few repeated
  // words make it compress well, and the final resize cuts the last word to reach exactly n bytes.
  std::mt19937 gen(7);
  static constexpr std::string_view kWords[] = {"upstream ", "token ", "stream ", "delta ", "choice ", "usage "};
  while (s.size() < n) s += kWords[gen() % 6];
  s.resize(n);
  return s;
}

// Encoders for the test bodies, bound from the system libraries the way the client binds its decoders.
std::string zlib_encode(std::string_view in, int window_bits) {
  // The handle is static, so the library is loaded once and stays loaded for the function pointers
  // taken from it.
  static void* lib = ::dlopen("libz.so.1", RTLD_NOW);
  // deflateInit2 is a macro around deflateInit2_, so only the name with the underscore can be
  // looked up. The decltype takes the signature from the header without linking to the function.
  auto init = reinterpret_cast<decltype(&::deflateInit2_)>(::dlsym(lib, "deflateInit2_"));
  auto def = reinterpret_cast<decltype(&::deflate)>(::dlsym(lib, "deflate"));
  auto end = reinterpret_cast<decltype(&::deflateEnd)>(::dlsym(lib, "deflateEnd"));
  auto ver = reinterpret_cast<decltype(&::zlibVersion)>(::dlsym(lib, "zlibVersion"));
  z_stream z{};
  // The macro would add the version and the structure size by itself; zlib compares them with its
  // own and refuses a mismatch.
  init(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY, ver(), sizeof(z_stream));
  std::string out(in.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // All input goes through in one call, which relies on the output fitting into the input size
  // plus 1024 bytes.
  def(&z, Z_FINISH);
  out.resize(z.total_out);
  end(&z);
  return out;
}

std::string brotli_encode(std::string_view in) {
  static void* lib = ::dlopen("libbrotlienc.so.1", RTLD_NOW);
  auto enc = reinterpret_cast<decltype(&::BrotliEncoderCompress)>(::dlsym(lib, "BrotliEncoderCompress"));
  // Used in both directions: the capacity of the buffer on the way in, the encoded length on the
  // way out.
  std::size_t size = in.size() + 1024;
  std::string out(size, '\0');
  enc(5, 22, BROTLI_MODE_TEXT, in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
      reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string zstd_encode(std::string_view in) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // Adds a checksum at the end of the frame. The test of corrupt bodies flips a bit in the last
  // byte and needs this field to be there.
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size()));
  ZSTD_freeCCtx(c);
  return out;
}

// Gives the client's send the awaitable type that run and co_spawn take. The request is taken by
// value because the coroutine starts only when awaited and must own it by then; the client is held
// by reference and has to outlive the call.
asio::awaitable<SendResult> send(HttpClient& c, HttpRequest r, std::optional<SteadyTime> dl = std::nullopt) {
  co_return co_await c.send(std::move(r), dl);
}

using Fixture = ClientFixture;

TEST_F(Fixture, SendsRequestHeadersAsGivenAndDoesNotFollowRedirects) {
  TestServer server([](const RecordedRequest&, int fd) {
    return send_all(fd, simple_response(302, "moved", "location: /elsewhere\r\n"));
  });
  auto& c = client();
  // The two x-dup fields have another one between them, so the check further down shows that
  // repeated names are neither merged nor overwritten and keep their order.
  auto req = make_json_request(server.url("/v1/chat"), {{"x-dup", "1"}, {"authorization", "Bearer k"}, {"x-dup", "2"}},
                               R"({"a":1})");
  auto resp = run(send(c, std::move(req)));
  ASSERT_TRUE(resp) << resp.error().to_string();
  EXPECT_EQ(resp->status(), 302);
  EXPECT_EQ(resp->headers().first("location"), "/elsewhere");
  auto body = run(read_all(*resp));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "moved");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the redirect was not followed
  const auto& r = reqs[0];
  EXPECT_EQ(r.request_line, "POST /v1/chat HTTP/1.1");
  EXPECT_EQ(r.values("accept"), std::vector<std::string>{"*/*"});
  EXPECT_EQ(r.values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.values("x-dup"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(r.values("user-agent").empty());
  EXPECT_TRUE(r.values("expect").empty());
  ASSERT_EQ(r.values("accept-encoding").size(), 1u);
  // The offer of codings comes from the client, as the request itself sets no accept-encoding.
  EXPECT_NE(r.values("accept-encoding")[0].find("zstd"), std::string::npos);
  EXPECT_EQ(r.body, R"({"a":1})");
}

TEST_F(Fixture, KeepsAContentTypeTheCallerSet) {
  TestServer server([](const RecordedRequest&, int fd) { return send_all(fd, simple_response(200, "")); });
  auto req = make_json_request(server.url(), {{"Content-Type", "application/json; charset=utf-8"}}, "{}");
  auto resp = run(send(client(), std::move(req)));
  ASSERT_TRUE(resp);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Comparing the whole list also shows that no second content-type was added beside the caller's.
  EXPECT_EQ(reqs[0].values("content-type"), std::vector<std::string>{"application/json; charset=utf-8"});
}

TEST_F(Fixture, RefusesBadHeadersAndSchemesBeforeSending) {
  TestServer server([](const RecordedRequest&, int fd) { return send_all(fd, simple_response(200, "")); });
  // A line break in a value would start a header line of its own, and a space or colon would end a
  // name early. The value with the zero byte is built with an explicit length of 3, as a plain
  // literal would stop after "v".
  const std::vector<HeaderList> bad_headers = {
      {{"x-a", "v\r\nx-injected: 1"}}, {{"x-a", "v\nb"}}, {{"x-a", std::string("v\0b", 3)}},
      {{"x a", "v"}}, {{"", "v"}}, {{"x-a:", "v"}}};
  for (const auto& headers : bad_headers) {
    auto resp = run(send(client(), make_json_request(server.url(), headers, "{}")));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, TransportErrorKind::Build);
    // The same request would be refused again, so a build error must not lead to a retry.
    EXPECT_FALSE(is_retryable_transport_error(resp.error()));
  }
  for (std::string url : {"ftp://127.0.0.1/", "file:///etc/passwd", "not a url"}) {
    auto resp = run(send(client(), make_json_request(url, {}, "{}")));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind, TransportErrorKind::Build);
  }
  // The errors alone could also come after connecting; the count shows that nothing reached the
  // server.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(Fixture, SendsEmptyHeaderValues) {
  TestServer server([](const RecordedRequest&, int fd) { return send_all(fd, simple_response(200, "")); });
  auto resp = run(send(client(), make_json_request(server.url(), {{"x-empty", ""}}, "{}")));
  ASSERT_TRUE(resp);
  // A header that was left out would give an empty list, not a list holding one empty string.
  EXPECT_EQ(server.requests().at(0).values("x-empty"), std::vector<std::string>{""});
}

TEST_F(Fixture, ReusesTheConnection) {
  TestServer server([](const RecordedRequest&, int fd) { return send_all(fd, simple_response(200, "ok")); });
  for (int i = 0; i < 3; ++i) {
    auto resp = run(send(client(), make_json_request(server.url(), {}, "{}")));
    ASSERT_TRUE(resp);
    // Each body is read to its end before the next request, since a connection still carrying an
    // answer cannot be used again.
    auto body = run(read_all(*resp));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "ok");
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(Fixture, PlainHttpRequestsToANewHostGoOutTogether) {
  // Each answer waits (up to 10 s) until all three requests have arrived: a client that held the later ones back
  // until it knew whether the first connection could carry several would answer the first only after the wait.
  constexpr int kRequests = 3;
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  std::atomic<int> saw_all{0};
  TestServer server([&](const RecordedRequest&, int fd) {
    std::unique_lock lock(mutex);
    ++arrived;
    arrived_cv.notify_all();
    // The wait releases the mutex, which lets the other handlers count themselves in. It returns
    // the predicate's value, so a handler that ran into the timeout does not raise saw_all.
    if (arrived_cv.wait_for(lock, 10s, [&] { return arrived >= kRequests; })) ++saw_all;
    // Released before writing, so that the handlers do not send one after another.
    lock.unlock();
    return send_all(fd, simple_response(200, "ok"));
  });
  auto& c = client();
  auto all = [&]() -> asio::awaitable<std::vector<int>> {
    using namespace asio::experimental::awaitable_operators;
    auto one = [&]() -> asio::awaitable<int> {
      auto request = make_json_request(server.url(), {}, "{}");
      auto sending = c.send(std::move(request));
      auto resp = co_await std::move(sending);
      co_return resp ? static_cast<int>(resp->status()) : 0;
    };
    // The operator starts all three and finishes when each has its response. The closures are
    // named locals because the coroutines use their captures by reference until then.
    auto [a, b, d] = co_await (one() && one() && one());
    co_return std::vector<int>{a, b, d};
  };
  EXPECT_EQ(run(all()), (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(saw_all.load(), kRequests);
  // An HTTP/1.1 connection carries one exchange at a time here, so three requests in flight mean
  // three connections.
  EXPECT_EQ(server.connections(), kRequests);
}

TEST(HttpClientOnARuntime, ShardsAndTheSharedThreadsBothSend) {
  auto rt = runtime::Runtime::create(2, 4);
  ASSERT_TRUE(rt);
  auto& runtime = **rt;
  // The answer waits until the test has looked at the live transfers.
  std::promise<void> looked;
  auto looked_future = looked.get_future().share();
  std::atomic<int> served{0};
  TestServer server([&](const RecordedRequest&, int fd) {
    // Only the first request is held back; the later exchanges are answered at once. The time
    // limit keeps the server thread from waiting forever if the test stops before set_value.
    if (served++ == 0) looked_future.wait_for(10s);
    return send_all(fd, simple_response(200, "ok"));
  });
  auto client = HttpClient::create(runtime.executor());
  ASSERT_TRUE(client);
  auto exchange = [&]() -> asio::awaitable<std::string> {
    const auto before = runtime::this_thread_shard();
    auto request = make_json_request(server.url(), {}, "{}");
    auto sending = client->send(std::move(request));
    auto resp = co_await std::move(sending);
    if (!resp) co_return "send: " + resp.error().to_string();
    auto body = co_await read_all(*resp);
    // A request started on a shard goes on on that shard.
    EXPECT_EQ(runtime::this_thread_shard().context, before.context);
    co_return body ? *body : "read: " + body.error().to_string();
  };
  auto on_shard = asio::co_spawn(runtime::connection_executor(runtime.executor()), exchange(), asio::use_future);
  // Polls for up to 5 seconds, half of the handler's 10, so the answer is still being held when
  // the transfer is counted.
  for (int i = 0; i < 500 && client->live_transfers() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client->live_transfers(), 1u);
  looked.set_value();
  EXPECT_EQ(on_shard.get(), "ok");
  // This exchange starts on the runtime's general executor instead of a shard, while the ones
  // before and after it are spawned on a connection executor.
  EXPECT_EQ(asio::co_spawn(runtime.executor(), exchange(), asio::use_future).get(), "ok");
  auto other_shard = asio::co_spawn(runtime::connection_executor(runtime.executor()), exchange(), asio::use_future);
  EXPECT_EQ(other_shard.get(), "ok");
  // The client may drop its record of the transfer slightly after the body has been handed over,
  // so the count is given time to reach zero.
  for (int i = 0; i < 500 && client->live_transfers() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client->live_transfers(), 0u);
}

TEST_F(Fixture, ConnectionsTheServerClosesLeaveNoDescriptorBehind) {
  auto open_descriptors = [] {
    // Reading the directory opens a descriptor too, but it is counted in both measurements and
    // cancels out.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  // Each answer closes its connection, so every request opens a socket that curl then closes.
  TestServer server([](const RecordedRequest&, int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok");
    return false;
  });
  auto once = [&] {
    auto resp = run(send(client(), make_json_request(server.url(), {}, "{}")));
    ASSERT_TRUE(resp);
    auto body = run(read_all(*resp));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "ok");
  };
  // The first exchange runs before the baseline is taken, so descriptors that the client opens
  // once and keeps are not mistaken for a leak.
  once();
  const auto before = open_descriptors();
  for (int i = 0; i < 20; ++i) once();
  // One warm-up exchange and 20 more, each on a connection of its own.
  EXPECT_EQ(server.connections(), 21);
  // The server's side of a closed connection may linger a moment; ours must not pile up.
  EXPECT_LE(open_descriptors(), before + 2);
}

TEST_F(Fixture, APooledConnectionTheServerDroppedIsReplaced) {
  // Every answer leaves the connection open by its headers, and then the server closes it anyway.
  TestServer server([](const RecordedRequest&, int fd) {
    send_all(fd, simple_response(200, "ok"));
    return false;
  });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto resp = run(send(client(), make_json_request(server.url(), {}, "{}")));
    ASSERT_TRUE(resp) << resp.error().to_string();
    auto body = run(read_all(*resp));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "ok");
    // After the second answer the pause lets the close arrive before the next request picks a
    // connection. Without it the third request would meet the same race as the second.
    if (i == 1) std::this_thread::sleep_for(100ms);  // once with the close surely seen, once perhaps not
  }
  EXPECT_EQ(server.connections(), 3);
  // Three recorded requests for three sends: replacing a dropped connection did not deliver one of
  // them twice.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(Fixture, WhatAnIdleConnectionReceivesIsNotTakenForTheNextAnswer) {
  // Some servers answer an idle connection's timeout with a response of their own before they close it.
  if (std::getenv("CORVANE_TEST_LIBCURL_ONLY") != nullptr)
    GTEST_SKIP() << "libcurl 7.88 takes such a response for the next answer; only plain http is framed here";
  std::atomic<int> answered{0};
  TestServer server([&](const RecordedRequest&, int fd) {
    // Only the first request gets the stray response; whatever comes later is answered normally
    // and its connection kept.
    if (answered++ > 0) return send_all(fd, simple_response(200, "second"));
    send_all(fd, simple_response(200, "first"));
    std::this_thread::sleep_for(100ms);
    send_all(fd, "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    std::this_thread::sleep_for(300ms);
    return false;
  });
  for (const std::string expected : {"first", "second"}) {
    auto resp = run(send(client(), make_json_request(server.url(), {}, "{}")));
    ASSERT_TRUE(resp) << resp.error().to_string();
    EXPECT_EQ(resp->status(), 200);
    auto body = run(read_all(*resp));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, expected);
    // The pause falls between the server's steps. The 408 is sent about 100 ms after the first
    // answer, the next request goes out after about 200 ms, and the close follows only at about
    // 400 ms. The old connection is thus still open but holds unread bytes when the second request
    // is made.
    std::this_thread::sleep_for(200ms);
  }
  // The second connection shows that the one with the stray bytes was given up.
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(Fixture, PlainHttpGoesThroughAProxyFromTheEnvironment) {
  TestServer proxy([](const RecordedRequest&, int fd) { return send_all(fd, simple_response(200, "via proxy")); });
  test_support::ScopedEnv env("http_proxy", proxy.url(""));
  // Both spellings are cleared because an exception for the loopback address would send the
  // request past the proxy.
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  auto resp = run(send(client(), make_json_request("http://127.0.0.1:9/v1/chat", {}, "{}")));
  ASSERT_TRUE(resp) << resp.error().to_string();
  auto body = run(read_all(*resp));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy is given the full URL in the request line, where a direct request has only the path.
  // The proxy here answers by itself, so nothing has to listen at the target.
  EXPECT_EQ(proxy.requests()[0].request_line, "POST http://127.0.0.1:9/v1/chat HTTP/1.1");
}

// Which variables send plain http through a proxy, looked at per request: the lower-case names and ALL_PROXY, each
// only when set to something. Both ways a request can go (own exchange and libcurl) must agree.
TEST_F(Fixture, ProxyVariablesSetAfterTheClientWasMadeAreHonouredPerName) {
  TestServer proxy([](const RecordedRequest&, int fd) { return send_all(fd, simple_response(200, "via proxy")); });
  TestServer direct([](const RecordedRequest&, int fd) { return send_all(fd, simple_response(200, "direct")); });
  struct Case {
    const char* name;
    bool empty;
    const char* expected;
  };
  // The near names at the end differ from http_proxy by one letter added after or before it, which
  // catches a lookup that compares only part of the name. HTTP_PROXY in capitals has no effect
  // either.
  const Case cases[] = {
      {"http_proxy", false, "via proxy"}, {"all_proxy", false, "via proxy"}, {"ALL_PROXY", false, "via proxy"},
      {"http_proxy", true, "direct"},     {"all_proxy", true, "direct"},     {"ALL_PROXY", true, "direct"},
      {"HTTP_PROXY", false, "direct"},    {"http_proxyx", false, "direct"},  {"ahttp_proxy", false, "direct"},
  };
  // One client serves all cases, so a proxy choice remembered from an earlier request would show
  // up as a wrong answer in a later one.
  auto& c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name) + (k.empty ? " empty" : ""));
    test_support::ScopedEnv env;
    // Variables from the surrounding environment are removed first, so that only the one under
    // test decides.
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
      env.unset(name);
    env.set(k.name, k.empty ? std::string() : proxy.url(""));
    auto resp = run(send(c, make_json_request(direct.url(), {}, "{}")));
    ASSERT_TRUE(resp) << resp.error().to_string();
    auto body = run(read_all(*resp));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, k.expected);
  }
}

TEST_F(Fixture, SkipsInterimHeads) {
  TestServer server([](const RecordedRequest&, int fd) {
    // Both heads go out in one write, so the client may find the final one in the same read as the
    // interim one and has to go on parsing.
    return send_all(fd, "HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n" + simple_response(200, "x", "x-final: 1\r\n"));
  });
  auto resp = run(send(client(), make_json_request(server.url(), {}, "{}")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 200);
  EXPECT_FALSE(resp->headers().first("link"));
  EXPECT_EQ(resp->headers().first("x-final"), "1");
}

struct Coding {
  // Sent as the content-encoding value. It need not be unique: deflate is listed twice, once for
  // each format used under that name.
  std::string name;
  std::function<std::string(std::string_view)> encode;
};

TEST_F(Fixture, DecodesEveryContentCoding) {
  // The text is 600 KiB, so decoding has to go on over many steps instead of finishing in one
  // small buffer.
  const std::string text = sample_text(600 * 1024);
  const std::vector<Coding> codings = {
      {"gzip", [](std::string_view s) { return zlib_encode(s, 15 + 16); }},
      {"deflate", [](std::string_view s) { return zlib_encode(s, 15); }},
      {"deflate", [](std::string_view s) { return zlib_encode(s, -15); }},  // raw deflate, as some servers send
      {"br", [](std::string_view s) { return brotli_encode(s); }},
      {"zstd", [](std::string_view s) { return zstd_encode(s); }},
      {"identity", [](std::string_view s) { return std::string(s); }},
  };
  for (const auto& coding : codings) {
    const std::string encoded = coding.encode(text);
    ASSERT_FALSE(encoded.empty());
    TestServer server([&](const RecordedRequest&, int fd) {
      return send_all(fd, simple_response(200, encoded, "content-encoding: " + coding.name + "\r\n"));
    });
    auto resp = run(send(client(), make_json_request(server.url(), {}, "{}")));
    ASSERT_TRUE(resp) << coding.name;
    if (coding.name != "identity") {
      EXPECT_FALSE(resp->exact_length()) << "a coded body has no known decoded length";
    }
    auto body = run(read_all(*resp));
    ASSERT_TRUE(body) << coding.name << ": " << body.error().to_string();
    EXPECT_EQ(body->size(), text.size()) << coding.name;
    // Compared as a boolean so that a mismatch does not print two texts of 600 KiB.
    EXPECT_TRUE(*body == text) << coding.name;
  }
}

TEST_F(Fixture, CorruptOrTruncatedCodedBodiesAreDecodeErrors) {
  const std::string text = sample_text(100 * 1024);
  std::string flipped = zstd_encode(text);
  flipped[flipped.size() / 2] ^= 0x5a;
  std::string bad_checksum = zstd_encode(text);
  bad_checksum.back() ^= 0x01;
  // Ten bytes are more than the 4-byte checksum, so the cut also removes the end of the compressed
  // data.
  const std::string zstd_cut = zstd_encode(text).substr(0, zstd_encode(text).size() - 10);
  const std::string gzip_cut = zlib_encode(text, 31).substr(0, 200);
  const std::string br_cut = brotli_encode(text).substr(0, 100);
  // Besides damaged data the list has codings that are not decoded at all: "compress", and two
  // codings applied in a row. The last entry holds a single byte, which ends before the two-byte
  // zlib header is complete.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zstd", flipped}, {"zstd", bad_checksum}, {"zstd", zstd_cut}, {"zstd", "not zstd at all"},
      {"gzip", gzip_cut}, {"br", br_cut}, {"compress", "x"}, {"gzip, br", "x"},
      {"deflate", "x"}, {"deflate", zlib_encode(text, 15).substr(0, 1)}};
  for (const auto& [name, bytes] : cases) {
    TestServer server([&](const RecordedRequest&, int fd) {
      return send_all(fd, simple_response(200, bytes, "content-encoding: " + name + "\r\n"));
    });
    auto resp = run(send(client(), make_json_request(server.url(), {}, "{}")));
    // The head arrives intact in each case, so send succeeds and the error appears only when the
    // body is read.
    ASSERT_TRUE(resp);
    auto body = run(read_all(*resp));
    ASSERT_FALSE(body) << name << " gave " << body->size() << " bytes";
    EXPECT_EQ(body.error().kind, TransportErrorKind::Decode) << name;
    EXPECT_FALSE(is_retryable_transport_error(body.error()));
  }
}

TEST_F(Fixture, RefusedConnectionIsARetryableConnectErrorWithoutTheUrl) {
  std::uint16_t port = 0;
  {
    // The server lives just long enough to be given a port. Once it is gone nothing listens there,
    // and connecting is refused.
    TestServer server([](const RecordedRequest&, int) { return false; });
    port = server.port();
  }
  // The marker stands in the query and, below, in a header value, so one search of the error text
  // covers both places.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models?key=SECRET-KEY";
  auto resp = run(send(client(), make_json_request(url, {{"authorization", "Bearer SECRET-TOKEN"}}, "{}")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, TransportErrorKind::Connect) << resp.error().to_string();
  EXPECT_TRUE(is_retryable_transport_error(resp.error()));
  const auto text = resp.error().to_string();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("/v1/models"), std::string::npos) << text;
  // No part of the address either: neither the host nor the port.
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::to_string(port)), std::string::npos) << text;
  EXPECT_EQ(text, "error trying to connect: Couldn't connect to server");
  // The gateway builds its own text from the transport error, so that text is searched for the
  // address as well.
  const auto shown = gateway::gateway_error_from_http(resp.error()).display();
  EXPECT_EQ(shown.find("127.0.0.1"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(std::to_string(port)), std::string::npos) << shown;
}

TEST_F(Fixture, ConnectionClosedBeforeTheHeadIsARetryableSendError) {
  TestServer server([](const RecordedRequest&, int) { return false; });
  auto resp = run(send(client(), make_json_request(server.url(), {}, "{}")));
  ASSERT_FALSE(resp);
  // The connection was made and then closed without a byte of response, which is reported apart
  // from a connection that could not be made.
  EXPECT_EQ(resp.error().kind, TransportErrorKind::Send) << resp.error().to_string();
  EXPECT_TRUE(is_retryable_transport_error(resp.error()));
}

TEST_F(Fixture, BodyCutShortIsARetryableBodyError) {
  TestServer server([](const RecordedRequest&, int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly part");
    return false;
  });
  auto resp = run(send(client(), make_json_request(server.url(), {}, "{}")));
  ASSERT_TRUE(resp);
  // The announced length is available as soon as the head is read, although only 9 of the 100
  // bytes will come.
  EXPECT_EQ(resp->exact_length(), 100u);
  auto body = run(read_all(*resp));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, TransportErrorKind::Body) << body.error().to_string();
  EXPECT_TRUE(is_retryable_transport_error(body.error()));
}

TEST_F(Fixture, HeadDeadlineAndCancellationRemoveTheTransfer) {
  std::atomic<bool> release{false};
  TestServer server([&](const RecordedRequest&, int fd) {
    while (!release && !server.stopping()) std::this_thread::sleep_for(10ms);
    return send_all(fd, simple_response(200, "late"));
  });
  auto& c = client();
  const auto start = std::chrono::steady_clock::now();
  auto resp = run(send(c, make_json_request(server.url(), {}, "{}"), std::chrono::steady_clock::now() + 300ms));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, TransportErrorKind::Deadline);
  // The lower bound shows that the deadline ended the wait and not some earlier failure; it leaves
  // 50 ms of slack below the 300.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // Checked without polling: by the time send reports the deadline, the transfer must already be
  // gone.
  EXPECT_EQ(c.live_transfers(), 0u);

  // Racing the send against a timer cancels it through the operation's cancellation slot.
  using namespace asio::experimental::awaitable_operators;
  auto raced = run([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto request = make_json_request(server.url(), {}, "{}");
    auto sending = c.send(std::move(request));
    // With as_tuple a cancelled timer returns its error code instead of throwing, so losing the
    // race raises no exception.
    auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(sending) || std::move(timing));
    // Index 1 is the timer, the second operand, so true means that the send was the one cancelled.
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);
  // Cleaning up after a cancellation may end a little later than the race itself, so up to 2
  // seconds are allowed.
  for (int i = 0; i < 200 && c.live_transfers() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.live_transfers(), 0u);
  release = true;
}

// A reader that stops reading holds the transfer back: what the server manages to write is bounded by our buffer
// and the kernel's socket buffers, not by the size of the body.
TEST_F(Fixture, SlowReaderKeepsBufferingBounded) {
  // 512 MiB, far more than the client and the kernel would hold between them. It is exactly 8192
  // blocks of 64 KiB, so the server's loop ends on the announced length without sending too much.
  constexpr std::size_t kTotal = 512u << 20;
  std::atomic<std::size_t> written{0};
  TestServer server([&](const RecordedRequest&, int fd) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kTotal) + "\r\n\r\n")) return false;
    const std::string block(64 * 1024, 'x');
    while (written < kTotal) {
      if (!send_all(fd, block)) return false;
      written += block.size();
    }
    return true;
  });
  HttpClientSettings settings;
  settings.max_buffered_bytes = 1 << 20;
  auto& c = client(settings);
  auto resp = run(send(c, make_json_request(server.url(), {}, "{}")));
  ASSERT_TRUE(resp);
  auto first = run(resp->next_chunk());
  ASSERT_TRUE(first && *first);
  // Nobody reads during this pause, which gives the buffers time to fill up and the server's
  // writes time to block.
  std::this_thread::sleep_for(1500ms);
  const std::size_t stalled_at = written.load();
  EXPECT_LT(stalled_at, 64u << 20) << "the server kept writing while nobody read";
  std::this_thread::sleep_for(300ms);
  // The first bound limits how much was taken in before the stall, and this one shows that it
  // really is a stall: less than 2 MiB may pass in a further 300 ms.
  EXPECT_LT(written.load() - stalled_at, 2u << 20);

  std::size_t total = (*first)->size();
  for (;;) {
    auto ev = run(resp->next_chunk());
    ASSERT_TRUE(ev) << ev.error().to_string();
    if (!*ev) break;
    // A chunk may exceed the 1 MiB limit by up to 512 KiB, so the limit is not a strict cap on a
    // single chunk.
    EXPECT_LE((*ev)->size(), settings.max_buffered_bytes + (512u << 10));
    total += (*ev)->size();
  }
  // Getting the full size shows that a transfer held back for a while starts again and loses
  // nothing.
  EXPECT_EQ(total, kTotal);
}

TEST_F(Fixture, DroppingAResponseMidBodyRemovesTheTransfer) {
  std::atomic<bool> server_saw_close{false};
  TestServer server([&](const RecordedRequest&, int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
    // The chunk size is written in hexadecimal, and 4000 equals the 0x4000 bytes, or 16384, that
    // follow.
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'y') + "\r\n";
    // The body has no end. The loop stops only when a write fails, and that happens once the
    // client closes the connection.
    while (send_all(fd, chunk)) {
    }
    server_saw_close = true;
    return false;
  });
  auto& c = client();
  {
    auto resp = run(send(c, make_json_request(server.url(), {}, "{}")));
    ASSERT_TRUE(resp);
    auto ev = run(resp->next_chunk());
    ASSERT_TRUE(ev && *ev);
    // The response still exists here, so its transfer must be live. Leaving the block destroys it
    // with the body unfinished.
    EXPECT_EQ(c.live_transfers(), 1u);
  }
  for (int i = 0; i < 500 && (c.live_transfers() != 0 || !server_saw_close); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.live_transfers(), 0u);
  EXPECT_TRUE(server_saw_close) << "the connection was kept open after the response was dropped";
}

TEST_F(Fixture, BodyDeadlineLeavesTheTransferReadable) {
  TestServer server([](const RecordedRequest&, int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nab");
    // The second half comes 600 ms after the first, well after the 100 ms deadline used below.
    std::this_thread::sleep_for(600ms);
    return send_all(fd, "cd");
  });
  auto resp = run(send(client(), make_json_request(server.url(), {}, "{}")));
  ASSERT_TRUE(resp);
  auto a = run(resp->next_chunk());
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, "ab");
  // The deadline applies to this one wait, not to the response. A later read without a deadline
  // therefore still gets "cd".
  auto late = run(resp->next_chunk(std::chrono::steady_clock::now() + 100ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, TransportErrorKind::Deadline);
  auto rest = run(read_all(*resp));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "cd");
}

// Deadlines share one timer: a request due earlier than one already waiting still ends on time, and the later
// one is kept and still answered.
TEST_F(Fixture, EarlierDeadlineOvertakesAPendingLaterOne) {
  std::atomic<bool> release{false};
  TestServer server([&](const RecordedRequest&, int fd) {
    while (!release && !server.stopping()) std::this_thread::sleep_for(10ms);
    return send_all(fd, simple_response(200, "late"));
  });
  auto& c = client();
  // Due in 30 seconds and still unanswered when the quick request is sent, so the shared timer is
  // normally set for it first.
  auto slow = asio::co_spawn(ctx_, send(c, make_json_request(server.url(), {}, "{}"), std::chrono::steady_clock::now() + 30s),
                             asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  auto quick = run(send(c, make_json_request(server.url(), {}, "{}"), std::chrono::steady_clock::now() + 300ms));
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error().kind, TransportErrorKind::Deadline);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  // Well below the 30 seconds of the other request: had the timer stayed set for that one, the
  // quick request would have waited far longer.
  EXPECT_LT(waited, 5s);
  // Ending the quick request must remove only its own transfer, so the slow one is still counted.
  EXPECT_EQ(c.live_transfers(), 1u);
  // Only now may the handler answer, which proves that the slow request outlived the other's
  // deadline and still gets its body.
  release = true;
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  auto late = slow.get();
  ASSERT_TRUE(late) << late.error().to_string();
  auto body = run(read_all(*late));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "late");
}

}  // namespace
}  // namespace corvane::client::testing
