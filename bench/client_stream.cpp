// A 100 MB body streamed from a local server through the upstream client, next to the curl command-line tool
// fetching the same body from the same server.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.hpp"

namespace {

constexpr std::size_t kBody = 100u * 1000u * 1000u;

// Answers every request on a connection with the same 100 MB body; one thread per connection.
class BodyServer {
 public:
  BodyServer() : block_(1 << 20, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~BodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (auto& w : workers_) w.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body"; }

 private:
  void serve(int c) {
    char buf[65536];
    std::string in;
    for (;;) {
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(c);
        in.append(buf, static_cast<std::size_t>(n));
      }
      const auto end = in.find("\r\n\r\n");
      std::size_t length = 0;
      std::string head_lower = in.substr(0, end);
      for (auto& ch : head_lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto p = head_lower.find("content-length:"); p != std::string::npos) length = std::stoul(head_lower.substr(p + 15));
      while (in.size() < end + 4 + length) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(c);
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, end + 4 + length);
      const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kBody) + "\r\n\r\n";
      if (!send_all(c, head)) return (void)::close(c);
      for (std::size_t sent = 0; sent < kBody;) {
        const std::size_t n = std::min(block_.size(), kBody - sent);
        if (!send_all(c, std::string_view(block_).substr(0, n))) return (void)::close(c);
        sent += n;
      }
    }
  }
  static bool send_all(int fd, std::string_view d) {
    while (!d.empty()) {
      const ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string block_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> workers_;
};

BodyServer& server() {
  static BodyServer s;
  return s;
}

void BM_ClientStream100MB(benchmark::State& state) {
  boost::asio::io_context ctx;
  auto work = boost::asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  auto client = *corvane::client::HttpClient::create(ctx.get_executor());
  for (auto _ : state) {
    auto fut = boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<std::size_t> {
          auto req = corvane::client::make_json_request(server().url(), {}, "{}");
          auto resp = co_await client.send(std::move(req));
          if (!resp) co_return 0;
          std::size_t total = 0;
          for (;;) {
            auto ev = co_await resp->next_chunk();
            if (!ev || !*ev) break;
            total += (*ev)->size();
          }
          co_return total;
        },
        boost::asio::use_future);
    const std::size_t got = fut.get();
    if (got != kBody) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
  work.reset();
  ctx.stop();
  runner.join();
  ctx.restart();
  ctx.poll();
}
BENCHMARK(BM_ClientStream100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same body fetched by the curl command-line tool (process start included, which is small next to 100 MB).
void BM_CurlCli100MB(benchmark::State& state) {
  const std::string cmd = "curl -s -o /dev/null -d '{}' " + server().url();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CurlCli100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
