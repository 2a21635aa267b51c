// `corvane proxy --managed` run by the built binary with its standard input a pipe held by the test and a mock
// engine on 127.0.0.1 as its one provider: the readiness line, the certificate (checked by curl and openssl), the
// token check, HTTP/1.1 with one request per connection, the handshake and header deadlines, the request limit,
// and the stop on end of standard input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/test_server.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/tls_client.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;
using corvane::test_support::ChildStdio;
using corvane::test_support::ProxyProcess;
using corvane::test_support::status_of;
using corvane::test_support::TlsClient;

const std::string kTokenHeader = "x-corvane-managed-token";
const std::string kUnauthorized =
    R"({"error":{"code":"unauthorized","message":"managed proxy authentication required"}})";
const std::string kChatBody = R"({"model":"vllm/m","messages":[{"role":"user","content":"ping"}]})";

std::string engine_reply() {
  const std::string body =
      R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Standard output of a command run by the shell.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

struct Readiness {
  std::string line;
  nlohmann::json record;
  std::uint16_t port = 0;
  std::string token;
  std::string pem;
};

std::optional<Readiness> read_readiness(const ProxyProcess& proxy) {
  if (!proxy.wait_for_out_line()) return std::nullopt;
  Readiness r;
  r.line = proxy.out();
  r.record = nlohmann::json::parse(r.line, nullptr, false);
  if (!r.record.is_object()) return std::nullopt;
  const std::string base = r.record.value("base_url", "");
  const auto colon = base.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  r.port = static_cast<std::uint16_t>(std::stoul(base.substr(colon + 1)));
  r.token = r.record.value("auth_token", "");
  r.pem = r.record.value("certificate_pem", "");
  return r;
}

std::string request(const std::string& method, const std::string& path, const std::optional<std::string>& token,
                    const std::string& body = "") {
  std::string raw = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  if (token) raw += kTokenHeader + ": " + *token + "\r\n";
  if (!body.empty()) {
    raw += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  }
  return raw + "\r\n" + body;
}

// One request on a TLS connection of its own; the whole answer up to the server's close.
std::string exchange(std::uint16_t port, const std::string& pem, const std::string& raw) {
  TlsClient client(port, pem);
  if (!client.connected() || !client.send(raw)) return "";
  return client.read_all();
}

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class ManagedBinary : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1", "VLLM_BASE_URL=" + engine.url("/v1"),
            "CORVANE_MAX_CONCURRENCY=100"};
  }

  // The certificate in a 0600 file inside the 0700 test folder, for curl and openssl.
  std::string save_pem(const std::string& pem, const std::string& name = "server.pem") const {
    const auto path = home.path() / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "";
    const bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    ::close(fd);
    return ok ? path.string() : "";
  }

  // While gated, each request waits at the engine for a slot the test opens, so what the proxy lets through at
  // once is counted rather than timed.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool on = false;
    int slots = 0;
    int held = 0;
    int most_held = 0;

    void pass() {
      std::unique_lock lock(mutex);
      if (!on) return;
      ++held;
      most_held = std::max(most_held, held);
      changed.notify_all();
      changed.wait_for(lock, 60s, [this] { return slots > 0; });
      if (slots > 0) --slots;
      --held;
    }
    void open(int count) {
      std::lock_guard lock(mutex);
      slots += count;
      changed.notify_all();
    }
    int most_held_at_once() {
      std::lock_guard lock(mutex);
      return most_held;
    }
    bool wait_until_held(int count) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 30s, [&] { return held >= count; });
    }
  };

  std::atomic<int> delay_ms{0};
  Gate gate;
  TestServer engine{[this](const RecordedRequest&, int fd) {
    gate.pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    send_all(fd, engine_reply());
    return true;
  }};
  corvane::test_support::TempDir home;
};

TEST_F(ManagedBinary, AnnouncesItselfOnceAndStopsAtEndOfInput) {
  ProxyProcess proxy({"proxy", "--managed"}, env(), ChildStdio{.hold_stdin = true});
  const auto ready = read_readiness(proxy);
  ASSERT_TRUE(ready) << proxy.err() << proxy.out();

  // Compact, in declared order, one line feed.
  const std::regex shape(
      R"(\{"protocol":"corvane-managed-v1","base_url":"https://127\.0\.0\.1:[0-9]+","auth_token":"[0-9a-f]{64}",)"
      R"("certificate_pem":"-----BEGIN CERTIFICATE-----\\r\\n([A-Za-z0-9+/=]{64}\\r\\n)*[A-Za-z0-9+/=]{1,64}\\r\\n)"
      R"(-----END CERTIFICATE-----\\r\\n"\}\n)");
  EXPECT_TRUE(std::regex_match(ready->line, shape)) << ready->line;
  EXPECT_EQ(ready->record.size(), 4u);
  // Two version-4 UUIDs without hyphens.
  ASSERT_EQ(ready->token.size(), 64u);
  EXPECT_EQ(ready->token[12], '4');
  EXPECT_EQ(ready->token[44], '4');
  EXPECT_NE(std::string("89ab").find(ready->token[16]), std::string::npos);
  EXPECT_NE(std::string("89ab").find(ready->token[48]), std::string::npos);
  // Standard error is read by its own thread: the line may land just after the readiness line.
  const std::string announced = "corvane managed proxy starting on https://127.0.0.1:" + std::to_string(ready->port) + "\n";
  EXPECT_TRUE(proxy.wait_for_err(announced)) << proxy.err();
  EXPECT_EQ(proxy.err(), "  Providers: [\"vllm\"]\n" + announced);
  EXPECT_EQ(proxy.err().find(ready->token), std::string::npos);

  // curl trusts the certificate for 127.0.0.1 and gets through with the token.
  const std::string pem_path = save_pem(ready->pem);
  ASSERT_FALSE(pem_path.empty());
  struct stat info {};
  ASSERT_EQ(::stat(pem_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string url = "https://127.0.0.1:" + std::to_string(ready->port);
  const std::string curl = "curl -sS --max-time 10 --cacert " + pem_path + " -H '" + kTokenHeader + ": " +
                           ready->token + "' -o /dev/null -w '%{http_code} %{http_version}' ";
  EXPECT_EQ(shell_output(curl + url + "/health"), "200 1.1");
  EXPECT_EQ(shell_output(curl + "--http2 " + url + "/health"), "200 1.1");

  const std::string text = shell_output("openssl x509 -noout -text -in " + pem_path);
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
  const std::regex one_san(R"(X509v3 Subject Alternative Name: *\n *IP Address:127\.0\.0\.1\n)");
  EXPECT_TRUE(std::regex_search(text, one_san)) << text;
  EXPECT_EQ(text.find("CA:TRUE"), std::string::npos) << text;

  // A restart has its own token, key and certificate.
  ProxyProcess second({"proxy", "--managed"}, env(), ChildStdio{.hold_stdin = true});
  const auto again = read_readiness(second);
  ASSERT_TRUE(again) << second.err();
  EXPECT_NE(again->token, ready->token);
  EXPECT_NE(again->pem, ready->pem);
  const std::string key_of_first = shell_output("openssl x509 -noout -pubkey -in " + pem_path);
  const std::string key_of_second = shell_output("openssl x509 -noout -pubkey -in " + save_pem(again->pem, "b.pem"));
  EXPECT_NE(key_of_first, key_of_second);
  second.close_stdin();
  EXPECT_EQ(second.wait().status, 0);

  proxy.close_stdin();
  const auto ended = proxy.wait(10s);
  EXPECT_EQ(ended.status, 0) << proxy.err();
  EXPECT_EQ(proxy.out(), ready->line);  // nothing after the readiness line
}

TEST_F(ManagedBinary, EveryRequestNeedsTheExactToken) {
  ProxyProcess proxy({"proxy", "--managed"}, env(), ChildStdio{.hold_stdin = true});
  const auto ready = read_readiness(proxy);
  ASSERT_TRUE(ready) << proxy.err();
  std::string upper = ready->token;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string high_byte = ready->token;
  high_byte[10] = '\x80';
  std::string with_space = " " + ready->token;

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::optional<std::string> token;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "GET", "/health", std::nullopt, 401},
      {"wrong token", "GET", "/health", std::string(64, 'a'), 401},
      {"upper case", "GET", "/health", upper, 401},
      {"byte 0x80", "GET", "/health", high_byte, 401},
      {"empty", "GET", "/health", std::string(), 401},
      {"exact", "GET", "/health", ready->token, 200},
      {"unknown path without", "POST", "/nope", std::nullopt, 401},
      {"unknown path with", "POST", "/nope", ready->token, 404},
      {"wrong method without", "GET", "/v1/chat", std::nullopt, 401},
      {"wrong method with", "GET", "/v1/chat", ready->token, 405},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(ready->port, ready->pem, request(c.method, c.path, c.token));
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
    // One answer per connection, then the server closes (read_all returned at the close).
    EXPECT_NE(lower(answer).find("\r\nconnection: close\r\n"), std::string::npos) << c.name;
    if (c.status == 401) {
      EXPECT_NE(lower(answer).find("\r\ncontent-type: application/json\r\n"), std::string::npos) << c.name;
      EXPECT_EQ(body_of(answer), kUnauthorized) << c.name;
    }
  }
  // A rejected chat never reaches the engine; the accepted one does.
  EXPECT_EQ(status_of(exchange(ready->port, ready->pem, request("POST", "/v1/chat", upper, kChatBody))),
            401);
  EXPECT_EQ(engine.requests().size(), 0u);
  EXPECT_EQ(status_of(exchange(ready->port, ready->pem,
                               request("POST", "/v1/chat", ready->token, kChatBody))),
            200);
  EXPECT_EQ(engine.requests().size(), 1u);

  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(10s).status, 0);
  EXPECT_EQ(proxy.err().find(ready->token), std::string::npos);
}

TEST_F(ManagedBinary, SlowHandshakesAndSlowHeadsAreCutAtTwoSeconds) {
  ProxyProcess proxy({"proxy", "--managed"}, env(), ChildStdio{.hold_stdin = true});
  const auto ready = read_readiness(proxy);
  ASSERT_TRUE(ready) << proxy.err();

  // A TCP client that never starts TLS.
  const int plain = corvane::test_support::connect_loopback(ready->port);
  ASSERT_GE(plain, 0);
  const auto plain_closed = corvane::test_support::time_until_closed(plain, 6s);
  ::close(plain);
  ASSERT_TRUE(plain_closed);
  EXPECT_GE(*plain_closed, 1500ms);
  EXPECT_LE(*plain_closed, 3500ms);

  // A TLS client whose head never completes.
  TlsClient slow(ready->port, ready->pem);
  ASSERT_TRUE(slow.connected());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n"));
  const std::string answer = slow.read_all(6s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer, "");
  EXPECT_GE(took, 1500ms);
  EXPECT_LE(took, 3500ms);

  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(10s).status, 0);
}

TEST_F(ManagedBinary, ThirtyThreeSlowRequestsRunThirtyTwoAtATime) {
  ProxyProcess proxy({"proxy", "--managed"}, env(), ChildStdio{.hold_stdin = true});
  const auto ready = read_readiness(proxy);
  ASSERT_TRUE(ready) << proxy.err();
  // The upstream client learns the engine's protocol on a first exchange; until then it sends one at a time.
  ASSERT_EQ(status_of(exchange(ready->port, ready->pem, request("POST", "/v1/chat", ready->token, kChatBody))), 200);
  {
    std::lock_guard lock(gate.mutex);
    gate.on = true;
  }

  constexpr int kClients = 33;
  std::vector<int> statuses(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] =
          status_of(exchange(ready->port, ready->pem, request("POST", "/v1/chat", ready->token, kChatBody)));
    });
  }
  // Every client is let go whatever the checks find, so none waits out its deadline.
  const auto finish = [&] {
    gate.open(kClients);
    for (auto& t : clients) t.join();
  };

  // Thirty-two reach the engine together; the last one waits for one of them to end.
  const bool thirty_two = gate.wait_until_held(32);
  std::this_thread::sleep_for(300ms);
  const std::size_t arrived_while_full = engine.requests().size();
  gate.open(1);
  const bool last_arrived = engine.wait_for_requests(1 + kClients);
  finish();

  EXPECT_TRUE(thirty_two) << proxy.err();
  EXPECT_EQ(arrived_while_full, 1u + 32u);
  EXPECT_TRUE(last_arrived) << proxy.err();
  EXPECT_EQ(gate.most_held_at_once(), 32);
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 200) << i;

  proxy.close_stdin();
  EXPECT_EQ(proxy.wait(10s).status, 0);
}

TEST_F(ManagedBinary, EndOfInputDrainsForTwoSeconds) {
  std::size_t sent = 0;
  for (const int delay : {500, 5000}) {
    delay_ms = delay;
    ProxyProcess proxy({"proxy", "--managed"}, env(), ChildStdio{.hold_stdin = true});
    const auto ready = read_readiness(proxy);
    ASSERT_TRUE(ready) << proxy.err();
    std::string answer;
    std::thread client([&] {
      answer = exchange(ready->port, ready->pem, request("POST", "/v1/chat", ready->token, kChatBody));
    });
    // Closed once the request is in progress: one still in its handshake or head would be closed at once.
    EXPECT_TRUE(engine.wait_for_requests(++sent)) << proxy.err();
    const auto closed_at = std::chrono::steady_clock::now();
    proxy.close_stdin();
    const auto ended = proxy.wait(10s);
    const auto took = std::chrono::steady_clock::now() - closed_at;
    client.join();
    EXPECT_EQ(ended.status, 0) << delay << proxy.err();
    if (delay == 500) {
      EXPECT_EQ(status_of(answer), 200) << answer;
    } else {
      EXPECT_EQ(answer, "");
      EXPECT_GE(took, 1800ms);
      EXPECT_LE(took, 4000ms);
    }
  }
}

TEST_F(ManagedBinary, InputAlreadyAtEndStillAnnouncesThenStops) {
  // /dev/null, which the event loop cannot watch.
  ProxyProcess at_null({"proxy", "--managed"}, env());
  const auto ready = read_readiness(at_null);
  ASSERT_TRUE(ready) << at_null.err();
  EXPECT_EQ(at_null.wait(10s).status, 0) << at_null.err();

  // A pipe closed before the start.
  ProxyProcess at_pipe({"proxy", "--managed"}, env(), ChildStdio{.hold_stdin = true});
  at_pipe.close_stdin();
  EXPECT_TRUE(read_readiness(at_pipe)) << at_pipe.err();
  EXPECT_EQ(at_pipe.wait(10s).status, 0) << at_pipe.err();
}

TEST_F(ManagedBinary, ClosedStandardOutputFailsTheStart) {
  ProxyProcess proxy({"proxy", "--managed"}, env(), ChildStdio{.hold_stdin = true, .stdout_closed = true});
  const auto ended = proxy.wait(10s);
  EXPECT_EQ(ended.status, 1) << proxy.err();
  EXPECT_EQ(ended.signal, 0);
  const std::string err = proxy.err();
  EXPECT_TRUE(err.find("cannot write managed proxy readiness record: ") != std::string::npos ||
              err.find("cannot flush managed proxy readiness record: ") != std::string::npos)
      << err;
}

}  // namespace CORVANE_UNITY_ID
