// `corvane proxy` run by the built binary in plain mode, with a mock engine on 127.0.0.1 as its one provider:
// refusal without providers, the listen address and its settings, the router's answers through every layer, and
// the drain on an interrupt.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/test_server.hpp"
#include "e2e/proxy_process.hpp"
#include "e2e/run_binary.hpp"
#include "proxy_server/test_client.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using corvane::client::testing::RecordedRequest;
using corvane::client::testing::send_all;
using corvane::client::testing::TestServer;
using corvane::proxy::server::testing::Client;
using corvane::test_support::free_loopback_port;
using corvane::test_support::ProxyProcess;

// Starts the built binary as a child process, talks to it over loopback sockets and compares its
// output, answers and exit status with exact expectations. The fixture owns the mock engine and
// the home folder, and env() points the child at both, so a chat travels from the test's client
// through the proxy to the engine and back. A typical test waits for the start lines, makes its
// requests, sends a signal and then waits for the end. The engine's delay is shared with the test
// body, which sets it before a request to keep that request in progress.
const std::string kRoutes =
    "  POST /v1/chat \xC2\xB7 POST /v1/chat/stream \xC2\xB7 POST /v1/messages \xC2\xB7 POST /v1/chat/completions \xC2\xB7 "
    "GET /v1/models \xC2\xB7 GET /health\n";
// Holds the whole line with its line feed, so the tests can append it to the banner, look for it
// at the end of the output or count it.
const std::string kDraining = "shutdown signal received; draining in-flight requests...\n";

// The text ends with kRoutes, whose last words are "GET /health" and a line feed. Waiting for
// those words therefore means the whole banner has arrived and can be compared exactly.
std::string banner(const std::string& address) {
  return "corvane proxy starting on http://" + address + "\n  Providers: [\"vllm\"]\n" + kRoutes;
}

// The content-length is the body's size in bytes, which tells the receiver where the answer ends
// without the connection being closed.
std::string http_response(const std::string& content_type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: " + content_type + "\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A chat completion of "pong", whole or as a stream, as the request asks.
std::string engine_answer(const RecordedRequest& request) {
  // With exceptions turned off, a body that does not parse gives a discarded value, which is not
  // an object. Such a request, like one without `stream`, gets the whole completion.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_object() && body.value("stream", false)) {
    // The head leaves the `choices` array open, and each chunk closes it: the first with `]}`, the
    // second with `],` so that `usage` can follow before the object ends.
    const std::string head = R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[)";
    // The blank line made by the two line feeds ends each server-sent event; without it the next
    // chunk would run into this one.
    std::string sse = "data: " + head + R"({"index":0,"delta":{"role":"assistant","content":"pong"},"finish_reason":null}]})" + "\n\n";
    sse += "data: " + head + R"({"index":0,"delta":{},"finish_reason":"stop"}],)" +
           R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})" + "\n\n";
    sse += "data: [DONE]\n\n";
    return http_response("text/event-stream", sse);
  }
  return http_response("application/json",
                       R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                       R"("message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],)"
                       R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
}

const std::string kChatBody = R"({"model":"vllm/m","messages":[{"role":"user","content":"ping"}]})";

// `extra_headers` is placed right before the empty line that ends the head, so each header in it
// must bring its own "\r\n". When it is empty, the two line ends around it form that empty line.
std::string post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

// One request on a connection of its own (an answer that leaves the body unread closes its connection).
std::optional<corvane::proxy::server::testing::Reply> ask(std::uint16_t port, const std::string& raw,
                                                                bool head = false) {
  // `head` is handed to the reader because an answer to HEAD can state a content-length and still
  // carry no body; a reader not told so could wait for bytes that do not come.
  Client client(port);
  if (!client.send(raw)) return std::nullopt;
  return client.read_response(10s, head);
}

// GoogleTest builds a new fixture for each test, so the engine's list of requests, the delay and
// the home folder start afresh and the request counts below need no reset.
class ProxyBinary : public ::testing::Test {
 protected:
  // The environment of every run: an empty home, no catalogue download, the mock engine as provider.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> out = {"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1",
                                    "VLLM_BASE_URL=" + engine.url("/v1")};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  // The file lies under the fixture's home, so it counts for a run that gets its HOME from env().
  // It has to be written before the proxy starts.
  void write_config_port(std::uint16_t port) const {
    std::filesystem::create_directories(home.path() / ".corvane");
    std::ofstream(home.path() / ".corvane" / "config.toml")
        << "[proxy]\nhost = \"127.0.0.1\"\nport = " << port << "\n";
  }

  // Starts a proxy, checks its start lines, interrupts it and checks that it ended cleanly.
  void expect_start_lines(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                          const std::string& address) {
    // The output is compared before the interrupt is sent, because the drain line is added to
    // standard error afterwards. Waiting for the end also frees the port, which lets a caller
    // start the next proxy on the same address.
    ProxyProcess proxy(args, env(extra));
    EXPECT_TRUE(proxy.wait_for_err("GET /health\n")) << proxy.err();
    EXPECT_EQ(proxy.err(), banner(address));
    proxy.send_signal(SIGINT);
    const auto ended = proxy.wait();
    EXPECT_EQ(ended.status, 0) << proxy.err();
  }

  // Sends a chat on `client` and waits until the engine, answering after `delay_ms`, has it.
  ::testing::AssertionResult send_slow_chat(Client& client) const {
    // Set `delay_ms` before the call, or the engine may have answered by the time this returns.
    // The count must be exactly one, so this has to be the first request of the test to reach the
    // engine.
    if (!client.send(post("/v1/chat", kChatBody))) return ::testing::AssertionFailure() << "the chat was not sent";
    if (!engine.wait_for_requests(1) || engine.requests().size() != 1u) {
      return ::testing::AssertionFailure() << "the engine did not get the chat";
    }
    return ::testing::AssertionSuccess();
  }

  // Atomic because the test changes it while the engine's handler may be reading it. It is
  // declared before `engine`, so it exists before the handler can run and outlives the server that
  // uses it.
  std::atomic<int> delay_ms{0};
  // The delay is read once as a request is handled; a later change affects the requests that
  // follow and not one already sleeping.
  TestServer engine{[this](const RecordedRequest& request, int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    send_all(fd, engine_answer(request));
    return true;
  }};
  corvane::test_support::TempDir home;
};

TEST_F(ProxyBinary, WithoutProvidersNothingStarts) {
  // The environment is written out here because env() would add the engine as a provider. The log
  // path names a file that does not exist yet, so its absence at the end shows that the refusal
  // came before any log was created.
  const auto log = home.path() / "requests.jsonl";
  const auto run = corvane::test_support::run_binary(
      {"proxy"}, {"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1", "CORVANE_LOG=" + log.string(),
                  "CORVANE_PORT=0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "No providers configured. Run: corvane configure or corvane login chatgpt\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(ProxyBinary, StartsOnAChosenPortWithTheBannerAloneAndAFolderAsLog) {
  // Port 0 lets the system pick a free port, and the banner must show the port picked and not the
  // 0. The log setting names an existing folder, which cannot be opened as a log file; the exact
  // comparison with the banner shows that nothing is printed about it.
  ProxyProcess proxy({"proxy"}, env({"CORVANE_PORT=0", "CORVANE_LOG=" + home.path().string()}));
  const std::uint16_t port = proxy.wait_for_port();
  ASSERT_NE(port, 0) << proxy.err();
  EXPECT_EQ(proxy.err(), banner("127.0.0.1:" + std::to_string(port)));

  Client client(port);
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nhost: localhost\r\n\r\n"));
  const auto health = client.read_response();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Both sides are parsed, so spacing and the order of members do not matter.
  EXPECT_EQ(nlohmann::json::parse(health->body), nlohmann::json::parse(R"({"status":"ok","providers":["vllm"]})"));

  proxy.send_signal(SIGINT);
  const auto ended = proxy.wait();
  EXPECT_EQ(ended.status, 0);
  // wait() has joined the thread that collects the output, so this is all the child wrote: the
  // banner, one drain line and nothing after it.
  EXPECT_EQ(proxy.err(), banner("127.0.0.1:" + std::to_string(port)) + kDraining);
  EXPECT_EQ(proxy.out(), "");
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  // The kernel lists one limit per line as name, soft value, hard value and unit. When the process
  // is gone or the line is missing, the result is a pair of empty strings, which matches no
  // expected number.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    // "Max open files" is 14 characters long, so the stream starts at the padding before the soft
    // value, which `>>` skips.
    std::istringstream fields(line.substr(14));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(ProxyBinary, SoftOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // The test lowers the soft limit to 256, so the hard limit must be above that for a raise to
  // show. An infinite limit is printed as a word and not as a number, so it would not match the
  // text compared below.
  if (mine.rlim_max == RLIM_INFINITY || mine.rlim_max <= 256) GTEST_SKIP() << "no finite hard limit to raise to";
  // The child inherits a low soft limit.
  rlimit low = mine;
  low.rlim_cur = 256;
  // Limits are inherited at spawn, so the test lowers its own, starts the child and puts the old
  // values back at once; the engine and the clients in this process then run under the normal
  // limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ProxyProcess proxy({"proxy"}, env({"CORVANE_PORT=0"}));
  ::setrlimit(RLIMIT_NOFILE, &mine);
  // Waiting for the start lines first gives the child time to raise its limit; read straight after
  // the spawn, the soft value could still be 256.
  ASSERT_NE(proxy.wait_for_port(), 0) << proxy.err();
  const auto [soft, hard] = open_file_limits(proxy.pid());
  EXPECT_EQ(soft, std::to_string(mine.rlim_max));
  EXPECT_EQ(hard, std::to_string(mine.rlim_max));
  proxy.send_signal(SIGINT);
  EXPECT_EQ(proxy.wait().status, 0);
}

TEST_F(ProxyBinary, PortSettingIsReadByTheSettingRules) {
  const std::uint16_t configured = free_loopback_port();
  write_config_port(configured);
  const std::string fallback = "127.0.0.1:" + std::to_string(configured);
  // 65536 is one above the largest port, -1 is negative, and the last two are a valid number after
  // a space and an empty value. Each counts as not set, so the port of the config file is used
  // instead of an error or a default.
  for (const std::string& value : std::vector<std::string>{"65536", "-1", " " + std::to_string(configured), ""}) {
    SCOPED_TRACE("CORVANE_PORT=\"" + value + "\"");
    expect_start_lines({"proxy"}, {"CORVANE_PORT=" + value}, fallback);
  }
  // A plus sign and a leading zero are accepted: with 41000 chosen, "+41000" and "041000" both
  // mean port 41000, so the zero does not make the number octal. The port differs from the
  // configured one, so a fallback would show in the banner.
  for (const std::string prefix : {"+", "0"}) {
    const std::uint16_t chosen = free_loopback_port();
    SCOPED_TRACE("CORVANE_PORT=" + prefix + std::to_string(chosen));
    expect_start_lines({"proxy"}, {"CORVANE_PORT=" + prefix + std::to_string(chosen)},
                       "127.0.0.1:" + std::to_string(chosen));
  }
}

TEST_F(ProxyBinary, CommandLineWinsOverTheEnvironment) {
  const std::uint16_t chosen = free_loopback_port();
  // Both variables would spoil the start if they were used: an empty host is refused, and port 1
  // does not match the expected banner.
  expect_start_lines({"proxy", "--host", "127.0.0.1", "--port", std::to_string(chosen)},
                     {"CORVANE_HOST=", "CORVANE_PORT=1"}, "127.0.0.1:" + std::to_string(chosen));
}

TEST_F(ProxyBinary, EmptyHostIsRefused) {
  const auto run = corvane::test_support::run_binary({"proxy"}, env({"CORVANE_HOST="}));
  EXPECT_EQ(run.status, 1);
  // The refused value is printed as it was given, so nothing stands between the colon and the
  // semicolon. The provider is configured here, which leaves the address as the one reason to
  // refuse.
  EXPECT_EQ(run.err, "invalid listen address: ; expected an IP address\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(ProxyBinary, Ipv6LoopbackIsShownInBrackets) {
  for (const std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    ProxyProcess proxy({"proxy"}, env({"CORVANE_HOST=" + host, "CORVANE_PORT=0"}));
    // A child that cannot listen ends and closes its output, so this returns false without using
    // up the timeout. The following wait() collects the rest of the message, and just a failure to
    // listen on this address skips the test; any other text fails it.
    if (!proxy.wait_for_err("GET /health\n")) {
      proxy.wait();
      if (proxy.err().starts_with("cannot listen on [::1]:0: ")) GTEST_SKIP() << "no IPv6 loopback: " << proxy.err();
      FAIL() << proxy.err();
    }
    EXPECT_TRUE(proxy.err().starts_with("corvane proxy starting on http://[::1]:")) << proxy.err();
    // The port is taken after the last colon of the first line, so the colons inside the brackets
    // do not disturb it.
    EXPECT_NE(proxy.wait_for_port(), 0);
    proxy.send_signal(SIGINT);
    EXPECT_EQ(proxy.wait().status, 0);
  }
}

TEST_F(ProxyBinary, DefaultAddressIsLoopbackPort3000) {
  // Another program may hold port 3000; the refusal names the same address.
  ProxyProcess proxy({"proxy"}, env());
  // Neither the environment nor a config file names an address here, so both branches test the
  // built-in default. In the second, the child's early end is what stops the wait.
  if (proxy.wait_for_err("GET /health\n")) {
    EXPECT_EQ(proxy.err(), banner("127.0.0.1:3000"));
    proxy.send_signal(SIGINT);
    EXPECT_EQ(proxy.wait().status, 0);
  } else {
    EXPECT_EQ(proxy.wait().status, 1);
    EXPECT_EQ(proxy.err(), "cannot listen on 127.0.0.1:3000: port is already in use\n");
  }
}

TEST_F(ProxyBinary, SecondInstanceOnTheSameAddressIsRefused) {
  ProxyProcess first({"proxy"}, env({"CORVANE_PORT=0"}));
  const std::uint16_t port = first.wait_for_port();
  ASSERT_NE(port, 0) << first.err();

  // The second run gets the port the first one reported, since 0 would give it a free port of its
  // own and no conflict.
  const auto second = corvane::test_support::run_binary({"proxy"}, env({"CORVANE_PORT=" + std::to_string(port)}));
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "cannot listen on 127.0.0.1:" + std::to_string(port) + ": port is already in use\n");
  EXPECT_EQ(second.out, "");

  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait().status, 0);
}

TEST_F(ProxyBinary, RouterAnswersThroughTheLayers) {
  // One request at a time: a slow chat holds the only permit while the other requests are made.
  ProxyProcess proxy({"proxy"}, env({"CORVANE_PORT=0", "CORVANE_TRUSTED_ORIGINS=http://localhost:5173",
                                     "CORVANE_MAX_CONCURRENCY=1", "CORVANE_QUEUE_TIMEOUT_MS=200"}));
  const std::uint16_t port = proxy.wait_for_port();
  ASSERT_NE(port, 0) << proxy.err();

  // Three seconds is far longer than the 200 ms queue timeout, so the permit stays taken while the
  // five requests below are made. The first four are answered without it; the last has to queue.
  delay_ms = 3000;
  Client slow(port);
  ASSERT_TRUE(send_slow_chat(slow));

  auto reply = ask(port, "GET /v1/chat HTTP/1.1\r\nhost: localhost\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 405);
  EXPECT_EQ(reply->header("allow"), "POST");
  EXPECT_EQ(reply->body, "");

  reply = ask(port, post("/nope", "{}"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "");

  // The final argument tells the reader that no body follows, whatever length the headers state.
  reply = ask(port, "HEAD /health HTTP/1.1\r\nhost: localhost\r\n\r\n", true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");

  // A preflight request: its origin equals the one in CORVANE_TRUSTED_ORIGINS, and the answer must
  // name that origin back.
  reply = ask(port, "OPTIONS /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\norigin: http://localhost:5173\r\n"
                         "access-control-request-method: POST\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(reply->body, "");

  // A dialect path is admitted, so it waits for the permit and is refused for capacity.
  reply = ask(port, post("/v1/chat/completions", kChatBody));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);

  // Reading the slow answer to its end comes before the next chat, so that the permit is free
  // again and the chat is not refused like the one before.
  const auto answered = slow.read_response();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->body;

  // Converted by the wire layer, the dialect request reaches the engine through the chat handler.
  delay_ms = 0;
  reply = ask(port, post("/v1/chat/completions", kChatBody));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  // Two and not three: the chat refused with 503 never reached the engine. The first entry is thus
  // the native chat and the last the dialect one.
  ASSERT_EQ(engine.requests().size(), 2u);
  // The same upstream request as the native chat's.
  const auto native = nlohmann::json::parse(engine.requests().front().body, nullptr, false);
  const auto upstream = nlohmann::json::parse(engine.requests().back().body, nullptr, false);
  EXPECT_EQ(upstream["messages"], native["messages"]) << upstream;
  EXPECT_EQ(upstream["model"], native["model"]) << upstream;

  proxy.send_signal(SIGINT);
  EXPECT_EQ(proxy.wait().status, 0);
}

// 1025 tiny tool schemas pass the request schema budget (1024 charges): the build fails with its 400 and nothing goes
// upstream, whether the tools come in the native body's provider_config or as a dialect request's own tools.
TEST_F(ProxyBinary, ToolsOverTheSchemaBudgetAreRefusedBeforeTheUpstream) {
  ProxyProcess proxy({"proxy"}, env({"CORVANE_PORT=0"}));
  const std::uint16_t port = proxy.wait_for_port();
  ASSERT_NE(port, 0) << proxy.err();

  nlohmann::json tools = nlohmann::json::array();
  // Each tool has its own name, t0 to t1024, so none can be taken for a repeat of another.
  for (int i = 0; i < 1025; ++i) {
    tools.push_back({{"type", "function"},
                     {"function", {{"name", "t" + std::to_string(i)}, {"parameters", {{"type", "object"}}}}}});
  }
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "ping"}}});
  const nlohmann::json native = {{"model", "vllm/m"}, {"messages", messages}, {"provider_config", {{"tools", tools}}}};
  const nlohmann::json dialect = {{"model", "vllm/m"}, {"messages", messages}, {"tools", tools}};
  for (const auto& [path, body] : {std::pair{std::string("/v1/chat"), native},
                                   std::pair{std::string("/v1/chat/completions"), dialect}}) {
    const auto reply = ask(port, post(path, body.dump()));
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 400) << path << ": " << reply->body;
    EXPECT_NE(reply->body.find("request schema budget exceeded"), std::string::npos) << path << ": " << reply->body;
  }
  // Checked before any accepted request is made; from here on the counts of 1 and 2 show that each
  // later chat reached the engine exactly once.
  EXPECT_TRUE(engine.requests().empty());

  // The native body has no `tools` member of its own: one at its top level is skipped like any unknown member,
  // so there is nothing to charge and the upstream request carries no tools.
  const nlohmann::json skipped = {{"model", "vllm/m"}, {"messages", messages}, {"tools", tools}};
  auto reply = ask(port, post("/v1/chat", skipped.dump()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  ASSERT_EQ(engine.requests().size(), 1u);
  auto upstream = nlohmann::json::parse(engine.requests().back().body, nullptr, false);
  EXPECT_FALSE(upstream.contains("tools")) << upstream.dump().substr(0, 200);

  // A few of the same tools are within the budget and are sent.
  tools.erase(tools.begin() + 3, tools.end());
  const nlohmann::json within = {{"model", "vllm/m"}, {"messages", messages}, {"provider_config", {{"tools", tools}}}};
  reply = ask(port, post("/v1/chat", within.dump()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  ASSERT_EQ(engine.requests().size(), 2u);
  upstream = nlohmann::json::parse(engine.requests().back().body, nullptr, false);
  // The erase kept t0, t1 and t2, and all three must arrive. This also shows that
  // `provider_config` is where the native body's tools are read from.
  EXPECT_EQ(upstream["tools"].size(), 3u) << upstream;

  proxy.send_signal(SIGINT);
  EXPECT_EQ(proxy.wait().status, 0);
}

TEST_F(ProxyBinary, InterruptDrainsTheRequestInProgress) {
  ProxyProcess proxy({"proxy"}, env({"CORVANE_PORT=0"}));
  const std::uint16_t port = proxy.wait_for_port();
  ASSERT_NE(port, 0) << proxy.err();

  delay_ms = 2000;
  Client slow(port);
  ASSERT_TRUE(send_slow_chat(slow));

  proxy.send_signal(SIGINT);
  ASSERT_TRUE(proxy.wait_for_err(kDraining, 5s)) << proxy.err();
  bool refused = false;
  // The drain line may appear shortly before the listener closes, so one accepted connection is no
  // failure yet. The loop tries up to 100 times, 10 ms apart, about one second in all, which fits
  // within the two seconds the engine holds its answer.
  for (int i = 0; i < 100 && !refused; ++i) {
    Client late;
    refused = !late.open(port);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "new connections are still accepted";

  // The chat was sent before the interrupt and is answered after it, with its normal status:
  // draining finishes the request and does not cut it off.
  const auto reply = slow.read_response(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  const auto ended = proxy.wait();
  EXPECT_EQ(ended.status, 0);
  const std::string err = proxy.err();
  // The first and the last place of the line are the same, so it was printed once; the wait above
  // has already shown that it is there.
  EXPECT_EQ(err.find(kDraining), err.rfind(kDraining)) << err;
}

TEST_F(ProxyBinary, SecondInterruptEndsTheProcessAtOnce) {
  ProxyProcess proxy({"proxy"}, env({"CORVANE_PORT=0"}));
  const std::uint16_t port = proxy.wait_for_port();
  ASSERT_NE(port, 0) << proxy.err();

  delay_ms = 3000;
  Client slow(port);
  ASSERT_TRUE(send_slow_chat(slow));

  proxy.send_signal(SIGINT);
  ASSERT_TRUE(proxy.wait_for_err(kDraining, 5s)) << proxy.err();
  // Taken before the second signal, so the measured time covers the whole way from sending it to
  // collecting the end.
  const auto before = std::chrono::steady_clock::now();
  proxy.send_signal(SIGINT);
  const auto ended = proxy.wait(3s);
  // The process has to be ended by the signal itself and not by an exit status. The engine holds
  // its answer for three seconds from the chat, so an end in under two shows that the drain was
  // given up.
  EXPECT_EQ(ended.signal, SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST_F(ProxyBinary, TerminationDrainsLikeAnInterrupt) {
  ProxyProcess proxy({"proxy"}, env({"CORVANE_PORT=0"}));
  ASSERT_NE(proxy.wait_for_port(), 0) << proxy.err();
  proxy.send_signal(SIGTERM);
  EXPECT_EQ(proxy.wait().status, 0);
  // Checked after wait(), when the output is complete, so the drain line must be the last thing
  // printed. No request is in progress, so the drain has nothing to wait for.
  EXPECT_TRUE(proxy.err().ends_with(kDraining)) << proxy.err();
}

}  // namespace CORVANE_UNITY_ID
