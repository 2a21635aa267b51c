// How the built binary guards itself against what arrives before a request is understood: the Host a request
// names, a body that stops arriving or trickles, and a head's framing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/test_server.hpp"
#include "e2e/proxy_process.hpp"
#include "proxy_server/test_client.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;
using corvane::proxy::server::testing::Client;
using corvane::proxy::server::testing::Reply;
using corvane::test_support::ProxyProcess;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A complete, valid request. Tests derive the content-length or the chunk size from its size, so
// the text can change without other edits.
const std::string kChatBody = R"({"model":"vllm/m","messages":[{"role":"user","content":"ping"}]})";

std::string chat_answer() {
  const std::string body = R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                           R"("message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],)"
                           R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// `length` is only what the head declares. The time-out tests declare 100 bytes and send fewer,
// which keeps the proxy waiting. The head ends with its blank line, and the interrupt test relies
// on that to insert one more field.
std::string chat_head(const std::string& path, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(length) + "\r\n\r\n";
}

// There is no SetUp: each test calls start() itself, because the settings under test are
// environment variables that must be in place before the process begins.
class RequestGuard : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose a free port; the real one is learned from the running process
    // and used by every client afterwards.
    std::vector<std::string> env = {"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1",
                                    "VLLM_BASE_URL=" + engine.url("/v1"), "CORVANE_PORT=0"};
    env.insert(env.end(), extra.begin(), extra.end());
    proxy.emplace(std::vector<std::string>{"proxy"}, std::move(env));
    port = proxy->wait_for_port();
    ASSERT_NE(port, 0) << proxy->err();
  }
  void TearDown() override {
    // Nothing is left to stop when the proxy never started, when a test has reset it, or when a
    // test has already waited for its exit and set `ended`.
    if (!proxy || ended) return;
    proxy->send_signal(SIGINT);
    // Every test that leaves its proxy running thus also checks that an interrupt ends it with
    // status 0.
    EXPECT_EQ(proxy->wait().status, 0) << proxy->err();
  }

  // Each call opens its own connection, so a close after one answer cannot disturb the next
  // request. Nothing is returned when sending fails.
  std::optional<Reply> ask(const std::string& raw, std::chrono::milliseconds timeout = 30s) {
    Client client(port);
    if (!client.send(raw)) return std::nullopt;
    return client.read_response(timeout);
  }
  // The status of GET `path` naming `host`, 0 when no answer came.
  int status_for_host(const std::string& host, const std::string& path = "/health") {
    const auto reply = ask("GET " + path + " HTTP/1.1\r\nhost: " + host + "\r\n\r\n");
    // 0 is not an HTTP status, so a lost answer fails a comparison with 200 as well as one with
    // 403.
    return reply ? reply->status : 0;
  }

  // The engine gives the same answer to whatever it is asked. It is declared before `proxy`, and
  // members are destroyed in reverse order, so it outlives the process that calls it.
  TestServer engine{[](const RecordedRequest&, int fd) {
    send_all(fd, chat_answer());
    return true;
  }};
  corvane::test_support::TempDir home;
  std::optional<ProxyProcess> proxy;
  std::uint16_t port = 0;
  bool ended = false;
};

TEST_F(RequestGuard, OnALoopbackBindOnlyLocalHostsAreServed) {
  start({"CORVANE_TRUSTED_ORIGINS=http://app.example.test:8080"});
  const std::pair<std::string, int> cases[] = {
      {"localhost", 200},
      {"LocalHost:3000", 200},
      {"ui.localhost:8080", 200},
      {"127.0.0.1", 200},
      {"127.0.0.1:3000", 200},
      {"127.9.8.7:1", 200},
      {"[::1]:3000", 200},
      {"[0:0::1]", 200},
      {"app.example.test", 200},  // the host of a trusted origin
      {"evil.example", 403},
      {"evil.example:3000", 403},
      {"localhost.evil.example", 403},
      {"127.0.0.1.evil.example", 403},
      {"localhost:http", 403},
      {"[::2]", 403},
      {"128.0.0.1", 403},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(status_for_host(host), status);
    EXPECT_EQ(status_for_host(host, "/v1/models"), status);
  }
  const auto refused = ask("GET /v1/models HTTP/1.1\r\nhost: evil.example\r\n\r\n");
  ASSERT_TRUE(refused);
  // Neither a body nor a CORS header comes with the refusal, so a page from another origin learns
  // nothing from it.
  EXPECT_EQ(refused->body, "");
  EXPECT_EQ(refused->header("access-control-allow-origin"), "");

  // An absolute-form target names the host, whatever the Host field says.
  const auto absolute = ask("GET http://evil.example/health HTTP/1.1\r\nhost: localhost\r\n\r\n");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->status, 403);
  // The same pair the other way round: a foreign Host field does no harm when the target names a
  // local host, so the target replaces the field rather than adding a second check.
  const auto local_absolute = ask("GET http://localhost:1/health HTTP/1.1\r\nhost: evil.example\r\n\r\n");
  ASSERT_TRUE(local_absolute);
  EXPECT_EQ(local_absolute->status, 200);
  // HTTP/1.0 may send no Host at all.
  const auto bare = ask("GET /health HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);
  // The check comes before the origin check: a trusted origin does not make another host acceptable.
  const auto with_origin =
      ask("GET /health HTTP/1.1\r\nhost: evil.example\r\norigin: http://app.example.test:8080\r\n\r\n");
  ASSERT_TRUE(with_origin);
  EXPECT_EQ(with_origin->status, 403);
}

TEST_F(RequestGuard, OnAnAllAddressesBindTheHostRuleIsOnlyTheContainersSetting) {
  for (const bool container : {false, true}) {
    SCOPED_TRACE(container ? "container setting" : "plain");
    std::vector<std::string> extra = {"CORVANE_HOST=0.0.0.0"};
    if (container) extra.emplace_back("CORVANE_LOCAL_HOSTS_ONLY=1");
    start(extra);
    EXPECT_EQ(status_for_host("evil.example"), container ? 403 : 200);
    EXPECT_EQ(status_for_host("localhost"), 200);
    // The process is stopped by hand so that the next round can start another with different
    // settings. After the last round reset() leaves `proxy` empty, and TearDown has nothing to do.
    proxy->send_signal(SIGINT);
    EXPECT_EQ(proxy->wait().status, 0) << proxy->err();
    proxy.reset();
  }
}

TEST_F(RequestGuard, ABodyThatStallsOrTricklesIsAnswered408AtItsDeadlineAndFreesItsPermit) {
  // One admission permit: a request still holding it would keep the next one waiting.
  start({"CORVANE_HTTP_HEADER_TIMEOUT_MS=2000", "CORVANE_MAX_CONCURRENCY=1"});

  const struct {
    std::string path;
    bool trickle;
    // Lower bounds, each 100 ms under the deadline: 2000 ms for the idle one, 4 x 2000 = 8000 ms
    // for the total.
    std::chrono::milliseconds earliest;
  } cases[] = {
      {"/v1/chat/completions", false, 1900ms},  // the idle deadline
      {"/v1/messages", false, 1900ms},
      {"/v1/chat", true, 7900ms},  // the total deadline: four times the header time-out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Client client(port);
    const auto began = Clock::now();
    // Nine of the 100 declared bytes go out. Even with a space every 250 ms, about 32 more arrive
    // in eight seconds, so the body never completes.
    ASSERT_TRUE(client.send(chat_head(c.path, 100) + R"({"model":)"));
    std::atomic<bool> stop{false};
    std::thread trickler;
    if (c.trickle) {
      // A gap of 250 ms is far below the idle limit of 2000 ms, so only the total deadline can end
      // this request. The loop also stops once sending fails.
      trickler = std::thread([&] {
        while (!stop && client.send(" ")) std::this_thread::sleep_for(250ms);
      });
    }
    const auto reply = client.read_response(30s);
    stop = true;
    // The thread is joined before the next ASSERT, which may return from the test: destroying a
    // std::thread that is still joinable terminates the program.
    if (trickler.joinable()) trickler.join();
    ASSERT_TRUE(reply);
    EXPECT_GE(Clock::now() - began, c.earliest);
    EXPECT_EQ(reply->status, 408) << reply->body;
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.wait_closed(10s));

    // This request needs the only permit. Were the timed-out one still holding it, no answer would
    // come within the 10 s.
    const auto next = ask(chat_head("/v1/chat/completions", kChatBody.size()) + kChatBody, 10s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200) << next->body;
  }
  const auto in_format = ask(chat_head("/v1/messages", 100) + "{");
  ASSERT_TRUE(in_format);
  // On the Messages path the time-out is reported in that API's own error shape, with
  // "type":"error" at the top level.
  EXPECT_EQ(Json::parse(in_format->body)["type"], "error") << in_format->body;
}

TEST_F(RequestGuard, AnInterruptEndsAConnectionStillReadingABody) {
  start({"CORVANE_HTTP_HEADER_TIMEOUT_MS=120000"});
  Client client(port);
  const std::string head = chat_head("/v1/chat/completions", 100);
  // Dropping the last two bytes removes the blank line that ends the head, so the expect field
  // still belongs to it; the added text closes the head again.
  ASSERT_TRUE(client.send(head.substr(0, head.size() - 2) + "expect: 100-continue\r\n\r\n"));
  // The continue goes out when the proxy begins to read the body.
  const auto go_on = client.read_response(30s);
  ASSERT_TRUE(go_on);
  // Seeing the 100 first makes sure the signal below meets a proxy that is already reading the
  // body, not one still busy with the head.
  ASSERT_EQ(go_on->status, 100);
  ASSERT_TRUE(client.send("{"));
  const auto began = Clock::now();
  proxy->send_signal(SIGINT);
  EXPECT_EQ(proxy->wait(100s).status, 0) << proxy->err();
  // The exit status has been collected, so TearDown must not signal or wait for this process
  // again.
  ended = true;
  EXPECT_LT(Clock::now() - began, 100s);  // the idle deadline alone would take 120 s
  // The process is gone by now, but what it sent before exiting can still be read from the
  // client's socket.
  const auto reply = client.read_response(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
}

TEST_F(RequestGuard, FramingIsJudgedByTheBytesAlone) {
  // The time-out is three times as long as the 20 s a client waits below, so the answers must come
  // from the bytes received and not from a deadline.
  start({"CORVANE_HTTP_HEADER_TIMEOUT_MS=60000"});
  // A head with bare line feeds, whole or in two pieces.
  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{"GET /health HTTP/1.1\nHost: localhost\n\n"},
        std::vector<std::string>{"GET /health HT", "TP/1.1\nHost: localhost\n\n"},
        std::vector<std::string>{"GET /health HTTP/1.1\r\nHost: localhost\r\n", "\n"}}) {
    SCOPED_TRACE(pieces.back());
    Client client(port);
    for (const auto& piece : pieces) {
      ASSERT_TRUE(client.send(piece));
      // The pause lets the proxy see the first piece before the second arrives, so the verdict
      // cannot depend on how the head was cut.
      std::this_thread::sleep_for(100ms);
    }
    const auto reply = client.read_response(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(client.wait_closed(10s));
  }

  // With `chunked` last the length is known but gzip is not supported, hence 501. Without a final
  // `chunked`, or with it given twice, the framing itself is invalid, hence 400.
  const std::pair<std::string, int> codings[] = {
      {"gzip, chunked", 501},
      {"gzip", 400},
      {"chunked, chunked", 400},
  };
  for (const auto& [coding, status] : codings) {
    SCOPED_TRACE(coding);
    Client client(port);
    // The body is correctly chunked, so only the transfer-encoding field can cause the refusal.
    ASSERT_TRUE(client.send("POST /v1/chat HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                            "transfer-encoding: " + coding + "\r\n\r\n" + "5\r\nhello\r\n0\r\n\r\n"));
    const auto reply = client.read_response(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.wait_closed(10s));
  }
  // A chunked body alone is still read.
  const std::string chunked = "POST /v1/chat HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                              "transfer-encoding: chunked\r\n\r\n" +
                              fmt::format("{:x}\r\n", kChatBody.size()) + kChatBody + "\r\n0\r\n\r\n";
  // Chunk sizes are hexadecimal: the 64-byte body is announced as 40.
  const auto reply = ask(chunked);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
}

}  // namespace CORVANE_UNITY_ID
