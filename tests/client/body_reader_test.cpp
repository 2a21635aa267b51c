/*
 * Checks how response bodies are read under a size limit, an idle limit and a total deadline, over
 * real connections to a small test server. Each server handler writes its response by hand, so it
 * can announce a wrong length, stall, trickle or break off. A test fetches the response head first
 * and then hands the response to one of the readers, which gives either the body or an error kind.
 * The readers for error text and for JSON are tested the same way, and the UTF-8 replacement also
 * on its own.
 */
#include <zstd.h>

#include <random>

#include "client/body/body_reader.hpp"
#include "client/client_fixture.hpp"
#include "client/test_server.hpp"

namespace corvane::client::testing {
namespace CORVANE_UNITY_ID {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = BodyReadError::Kind;
using Clock = std::chrono::steady_clock;

class BodyReader : public ClientFixture {
 protected:
  // Returns once the head has arrived; the body is still to be read. The client and URL are
  // coroutine parameters, so the coroutine's frame owns them while the send is under way.
  HttpResponse fetch(const TestServer& server) {
    auto r = run([](HttpClient c, std::string url) -> asio::awaitable<SendResult> {
      auto req = make_json_request(std::move(url), {}, "{}");
      auto out = co_await c.send(std::move(req));
      co_return out;
    }(client(), server.url()));
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  // total is a duration here and becomes a deadline when the coroutine starts. The time spent in
  // fetch is therefore not counted against it.
  std::expected<std::string, BodyReadError> read(HttpResponse resp, Nanos idle, Nanos total, std::uint64_t max) {
    return run([](HttpResponse r, Nanos i, Nanos t, std::uint64_t m)
                   -> asio::awaitable<std::expected<std::string, BodyReadError>> {
      auto out = co_await read_body_bounded(std::move(r), i, Clock::now() + t, m);
      co_return out;
    }(std::move(resp), idle, total, max));
  }
};

TEST_F(BodyReader, AnnouncedLengthAtTheLimitIsReadAndOneMoreIsRefusedUnread) {
  TestServer exact([](const RecordedRequest&, int fd) { return send_all(fd, simple_response(200, std::string(100, 'a'))); });
  auto ok = read(fetch(exact), 5s, 30s, 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 100u);

  // Announces 101 bytes and then sends nothing: refusing without reading returns at once instead of stalling.
  TestServer over([](const RecordedRequest&, int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 101\r\n\r\n");
    std::this_thread::sleep_for(3s);
    return false;
  });
  const auto start = Clock::now();
  auto refused = read(fetch(over), 10s, 30s, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::TooLarge);
  // Two seconds is below both the server's 3 s sleep and the 10 s idle limit, so neither can have
  // ended the read.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(BodyReader, ActualBodyOverTheLimitIsTooLargeWithoutAnnouncedLength) {
  // The body comes in two chunks without a content-length, so only counting can find the excess.
  // For 4097 the chunks are 2048 and 2049 bytes: the first fits the limit of 4096 and the second
  // passes it.
  for (const std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
    TestServer server([size](const RecordedRequest&, int fd) {
      send_all(fd, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
      const std::string half(size / 2, 'b'), rest(size - size / 2, 'c');
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", half.size());
      send_all(fd, line + half + "\r\n");
      std::snprintf(line, sizeof line, "%zx\r\n", rest.size());
      return send_all(fd, line + rest + "\r\n0\r\n\r\n");
    });
    auto got = read(fetch(server), 5s, 30s, 4096);
    if (size == 4096) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), 4096u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, Kind::TooLarge);
    }
  }
}

TEST_F(BodyReader, CodedBodyIsCountedAfterDecoding) {
  // 900 random bytes grow a little when compressed: the announced 9xx bytes exceed a limit that the decoded body fits.
  std::string random(900, '\0');
  // A fixed seed gives the same bytes on each run, so the packed size does not vary with it.
  std::mt19937 gen(3);
  for (auto& c : random) c = static_cast<char>(gen());
  // The buffer gets the worst-case size first and is then cut to the length that ZSTD_compress
  // returns.
  std::string packed(ZSTD_compressBound(random.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), random.data(), random.size(), 3));
  // The limit below is 905. Were the packed size not above it, the read would also pass if the
  // announced length of a coded body were checked.
  ASSERT_GT(packed.size(), 905u);
  TestServer server([&](const RecordedRequest&, int fd) {
    return send_all(fd, simple_response(200, packed, "content-encoding: zstd\r\n"));
  });
  auto got = read(fetch(server), 5s, 30s, 905);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, random);

  // And a small coded body that expands past the limit is refused.
  const std::string big(64 * 1024, 'z');
  std::string bomb(ZSTD_compressBound(big.size()), '\0');
  bomb.resize(ZSTD_compress(bomb.data(), bomb.size(), big.data(), big.size(), 3));
  TestServer expanding([&](const RecordedRequest&, int fd) {
    return send_all(fd, simple_response(200, bomb, "content-encoding: zstd\r\n"));
  });
  // The body decodes to 65536 bytes against a limit of 1000.
  auto refused = read(fetch(expanding), 5s, 30s, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::TooLarge);
}

// Separates the two time limits: the stalled body can only hit the idle limit of 300 ms, the
// trickling one only the total of 600 ms. Both end as Timeout.
TEST_F(BodyReader, IdleStallAndTrickleGiveTimeout) {
  TestServer stall([](const RecordedRequest&, int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
    std::this_thread::sleep_for(3s);
    return false;
  });
  auto start = Clock::now();
  auto idle = read(fetch(stall), 300ms, 30s, 1000);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind, Kind::Timeout);
  // The lower bound leaves some slack below 300 ms. The upper one lies under the server's 3 s
  // sleep, so the timeout came before the server gave up.
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 2500ms);

  TestServer trickle([](const RecordedRequest&, int fd) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n")) return false;
    // A byte every 40 ms keeps resetting the idle limit of 1 s. The loop lasts about 4 s, well
    // beyond the total deadline.
    for (int i = 0; i < 100; ++i) {
      if (!send_all(fd, "x")) return false;
      std::this_thread::sleep_for(40ms);
    }
    return false;
  });
  start = Clock::now();
  auto total = read(fetch(trickle), 1s, 600ms, 1000);
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, Kind::Timeout);
  EXPECT_GE(Clock::now() - start, 550ms);
  EXPECT_LT(Clock::now() - start, 3s);
}

// The same three of ten bytes as in the stall, but the server hangs up at once. A short body is
// then a Transport error carrying the client's own error, not a Timeout and not a success.
TEST_F(BodyReader, BrokenBodyIsTransport) {
  TestServer server([](const RecordedRequest&, int fd) {
    send_all(fd, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
    return false;
  });
  auto got = read(fetch(server), 5s, 30s, 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Transport);
  ASSERT_TRUE(got.error().transport);
  EXPECT_EQ(got.error().transport->kind, gateway::TransportErrorKind::Body);
}

// raw_bytes must stay exactly as received, while body_text has to be valid UTF-8. The lone \xff
// and the cut-off \xe2\x82 each become one U+FFFD, and the complete sequence at the end is kept.
TEST_F(BodyReader, ErrorTextKeepsBytesAndReplacesInvalidUtf8) {
  const std::string raw = "bad \xff byte \xe2\x82 end \xe2\x82\xac";
  TestServer server([&](const RecordedRequest&, int fd) { return send_all(fd, simple_response(400, raw)); });
  auto got = run([](HttpResponse r) -> asio::awaitable<std::expected<ErrorBody, BodyReadError>> {
    auto out = co_await read_error_text(std::move(r), 5s, Clock::now() + 30s, 65536);
    co_return out;
  }(fetch(server)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->raw_bytes, raw);
  EXPECT_EQ(got->body_text, "bad \xEF\xBF\xBD byte \xEF\xBF\xBD end \xe2\x82\xac");

  // An empty error body is a valid result with both fields empty, unlike an empty JSON body, which
  // is an error.
  TestServer empty([&](const RecordedRequest&, int fd) { return send_all(fd, simple_response(500, "")); });
  auto none = run([](HttpResponse r) -> asio::awaitable<std::expected<ErrorBody, BodyReadError>> {
    auto out = co_await read_error_text(std::move(r), 5s, Clock::now() + 30s, 65536);
    co_return out;
  }(fetch(empty)));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->raw_bytes.empty());
  EXPECT_TRUE(none->body_text.empty());
}

// Bytes that form a valid start of a sequence are replaced together, others one by one. In
// "a\xe2\x82z" the two bytes could begin a character, so they give one replacement and z survives;
// in \xf4\x90\x80\x80 the second byte already rules out a character, so each of the four is
// replaced.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong lead is invalid on its own
      {"\xe0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // E0 needs A0..BF next
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates
      {"\xf0\x9f\x98", "\xEF\xBF\xBD"},                       // truncated 4-byte sequence: one replacement
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xe2\x82z", "a\xEF\xBF\xBDz"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want) << in;
}

// Text that is not one complete JSON value is reported as Transport, like a broken connection.
// TooComplex is for a body that stays within the byte limit but has too many values or too much
// nesting.
TEST_F(BodyReader, JsonBodyUnderItsBudget) {
  struct Case {
    std::string body;
    std::optional<Kind> error;
  };
  // 70001 zeros take 140003 bytes, far below the limit of 1 << 20, so it is the number of values
  // that is refused.
  std::string many = "[0";
  for (int i = 0; i < 70000; ++i) many += ",0";
  many += "]";
  // 129 nested arrays in only 258 bytes, so the depth alone is the reason for the refusal.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const std::vector<Case> cases = {
      {R"({"id":"x","choices":[]})", std::nullopt},
      {"", Kind::Transport},
      {"{\"a\":", Kind::Transport},
      {"{} trailing", Kind::Transport},
      {many, Kind::TooComplex},
      {deep, Kind::TooComplex},
  };
  for (const auto& c : cases) {
    TestServer server([&](const RecordedRequest&, int fd) { return send_all(fd, simple_response(200, c.body)); });
    auto got = run([](HttpResponse r) -> asio::awaitable<std::expected<nlohmann::json, BodyReadError>> {
      auto out = co_await read_json_body(std::move(r), 5s, Clock::now() + 30s, 1 << 20);
      co_return out;
    }(fetch(server)));
    if (!c.error) {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ((*got)["id"], "x");
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().kind, *c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace corvane::client::testing
