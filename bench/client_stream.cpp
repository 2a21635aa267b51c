// A 100 MB body streamed from a local server through the upstream client, next to the curl command-line tool
// fetching the same body from the same server.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_server.hpp"
#include "client/http_client.hpp"

namespace {

constexpr std::size_t kBody = 100u * 1000u * 1000u;

// Answers every request on a connection with the same 100 MB body.
class BodyServer {
 public:
  BodyServer()
      : block_(1 << 20, 'x'), server_([this](int c) { return answer(c); }, 16) {}
  std::string url() const { return server_.origin() + "/body"; }

 private:
  bool answer(int c) const {
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(kBody) + "\r\n\r\n";
    if (!corvane::bench::send_all(c, head)) return false;
    for (std::size_t sent = 0; sent < kBody;) {
      const std::size_t n = std::min(block_.size(), kBody - sent);
      if (!corvane::bench::send_all(c, std::string_view(block_).substr(0, n))) return false;
      sent += n;
    }
    return true;
  }
  std::string block_;
  corvane::bench::LoopbackServer server_;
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
