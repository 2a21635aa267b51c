// Relaying 20-delta chat-completion streams from a local server through start_stream_relay, beside fetching the same
// stream from the same server and reading it with SseParser plus a bounded parse and compact write of every payload
// in the same run. The relay should take at most twice the yardstick's time per stream (wall time; loop_cpu_us is
// the CPU time of the thread that runs both the relay and its consumer, or the yardstick).
//
// Then a 30 MB stream relayed to a consumer that keeps pausing: the relay's channel holds one chunk and the HTTP
// client stops reading when its buffer is full, so from the first chunk on the resident memory should grow by less
// than 8 MiB, however large the stream (counters peak_rss_growth_mib beside stream_mib).
#include "dispatch/relay/stream_relay.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_server.hpp"
#include "client/http_client.hpp"
#include "json/bounded.hpp"
#include "json/text.hpp"
#include "json/write.hpp"
#include "streaming/sse_parser.hpp"

namespace {

using namespace corvane;
namespace asio = boost::asio;

std::string stream_body() {
  std::string body;
  for (int i = 0; i < 20; ++i) {
    body +=
        R"(data: {"choices":[{"delta":{"content":"word )" + std::to_string(i) +
        R"( and a few more"},"finish_reason":null,"index":0}],"created":1765700000,"id":"chatcmpl-9f3b2c7d1e","model":"gpt-6-astra","object":"chat.completion.chunk"})" +
        "\n\n";
  }
  body +=
      R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":1765700000,"id":"chatcmpl-9f3b2c7d1e","model":"gpt-6-astra","object":"chat.completion.chunk","usage":{"completion_tokens":40,"prompt_tokens":12,"total_tokens":52}})"
      "\n\ndata: [DONE]\n\n";
  return body;
}

// The event stream of the big benchmark: 30000 deltas of 1000 bytes each, then "[DONE]", written piece by piece
// so that the server never holds the whole stream.
constexpr std::size_t kBigEvents = 30000;
constexpr std::size_t kBigEventBytes = 1000;
constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

std::string big_event(std::size_t i) {
  std::string event = R"(data: {"choices":[{"delta":{"content":")";
  const std::string tail = R"("},"finish_reason":null,"index":0}],"id":"chatcmpl-9f3b2c7d1e","model":"gpt-6-astra","object":"chat.completion.chunk"})"
                           "\n\n";
  const std::string number = std::to_string(i) + " ";
  event += number;
  event.append(kBigEventBytes - event.size() - tail.size(), 'x');
  event += tail;
  return event;
}

// Answers every request with the same event stream, keeping connections open.
class StreamServer {
 public:
  // The whole body is `body`; with `length` and `write_body` set instead, the body is written by `write_body`.
  explicit StreamServer(std::string body, std::size_t length = 0, std::function<bool(int)> write_body = {})
      : body_(std::move(body)),
        length_(write_body ? length : body_.size()),
        write_body_(std::move(write_body)),
        answer_("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " + std::to_string(length_) +
                "\r\n\r\n" + body_),
        server_([this](int c) { return corvane::bench::send_all(c, answer_) && (!write_body_ || write_body_(c)); }) {}
  std::string url() const { return server_.origin() + "/v1/chat/completions"; }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  std::size_t length_ = 0;
  std::function<bool(int)> write_body_;
  std::string answer_;
  corvane::bench::LoopbackServer server_;
};

StreamServer& server() {
  static StreamServer s(stream_body());
  return s;
}

std::size_t big_stream_length() {
  std::size_t length = kDoneEvent.size();
  for (std::size_t i = 0; i < kBigEvents; ++i) length += big_event(i).size();
  return length;
}

StreamServer& big_server() {
  static StreamServer s("", big_stream_length(), [](int c) {
    for (std::size_t i = 0; i < kBigEvents; ++i) {
      if (!corvane::bench::send_all(c, big_event(i))) return false;
    }
    return corvane::bench::send_all(c, kDoneEvent);
  });
  return s;
}

// Resident memory of the whole process.
double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Stands in for the provider translation: a bounded parse and a compact write of each payload.
dispatch::relay::StreamTranslation::Step bench_finish(streaming::StreamState& state) {
  state.ended = true;
  return std::nullopt;
}
dispatch::relay::StreamTranslation::Step bench_translate(streaming::StreamState& state, std::string_view payload) {
  const auto trimmed = json::trim_unicode_space(payload);
  if (trimmed == "[DONE]") return bench_finish(state);
  auto parsed = json::json_from_str_bounded(trimmed, json::STREAM_JSON_BUDGET);
  if (!parsed) return std::unexpected(gateway::GatewayError::stream("invalid upstream JSON"));
  return json::to_json_string(*parsed);
}

struct Loop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread runner{[this] {
    ::pthread_setname_np(::pthread_self(), "bench-loop");
    ctx.run();
  }};
  client::HttpClient http = *client::HttpClient::create(ctx.get_executor());
  // CPU time of the loop's thread, where both the relay and its consumer (or the yardstick) run.
  double cpu_seconds() {
    clockid_t clock{};
    timespec ts{};
    if (::pthread_getcpuclockid(runner.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  ~Loop() {
    work.reset();
    ctx.stop();
    runner.join();
    ctx.restart();
    ctx.poll();
    http = client::HttpClient();
    ctx.restart();
    ctx.poll();
  }
};

asio::awaitable<std::unique_ptr<dispatch::relay::RelayStream>> start_relay(client::HttpClient& http,
                                                                          const std::string& url) {
  auto request = client::make_json_request(url, {}, "{}");
  auto sent = co_await http.send(std::move(request));
  if (!sent) co_return nullptr;
  dispatch::relay::RelayInputs inputs;
  inputs.response = std::move(*sent);
  inputs.scope.provider = "openai";
  inputs.scope.model = "gpt-6-astra";
  inputs.failure_cell = client::policy_failure_cell_new();
  inputs.attempt_deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  inputs.translation = dispatch::relay::StreamTranslation{&bench_translate, &bench_finish};
  const auto ex = co_await asio::this_coro::executor;
  co_return dispatch::relay::start_stream_relay(ex, std::move(inputs));
}

asio::awaitable<std::size_t> relay_once(client::HttpClient& http, const std::string& url) {
  auto stream = co_await start_relay(http, url);
  if (!stream) co_return 0;
  std::size_t chunks = 0;
  for (;;) {
    auto item = co_await stream->next();
    if (!item || !*item) break;
    ++chunks;
  }
  co_return chunks;
}

struct SlowRead {
  std::size_t chunks = 0;
  double first_mib = 0;  // once the first chunk is in: the connection and the server's thread are set up
  double peak_mib = 0;
};

// Reads the whole stream, pausing 1 ms after every 100 chunks and sampling the resident memory there.
asio::awaitable<SlowRead> relay_slowly(client::HttpClient& http, const std::string& url) {
  SlowRead read;
  auto stream = co_await start_relay(http, url);
  if (!stream) co_return read;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto item = co_await stream->next();
    if (!item || !*item) break;
    if (++read.chunks == 1) read.first_mib = resident_mib();
    if (read.chunks % 100 != 0) continue;
    read.peak_mib = std::max(read.peak_mib, resident_mib());
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
  read.peak_mib = std::max(read.peak_mib, resident_mib());
  co_return read;
}

asio::awaitable<std::size_t> parse_once(client::HttpClient& http, const std::string& url) {
  auto request = client::make_json_request(url, {}, "{}");
  auto sent = co_await http.send(std::move(request));
  if (!sent) co_return 0;
  streaming::SseParser parser(streaming::SSE_LIMITS);
  std::string piece;
  std::size_t payloads = 0;
  for (;;) {
    auto polled = parser.poll();
    if (polled.status == streaming::SseStatus::Frame) {
      if (json::trim_unicode_space(polled.frame) == "[DONE]") continue;
      auto parsed = json::json_from_str_bounded(polled.frame, json::STREAM_JSON_BUDGET);
      if (!parsed) co_return 0;
      std::string out = json::to_json_string(*parsed);
      benchmark::DoNotOptimize(out);
      ++payloads;
      continue;
    }
    if (polled.status == streaming::SseStatus::Yield) continue;
    if (polled.status != streaming::SseStatus::NeedInput) break;
    auto event = co_await sent->next_chunk();
    if (!event) {
      parser.read_failed();
    } else if (!*event) {
      parser.end_of_body();
    } else {
      piece = std::move(**event);
      parser.feed(piece);
    }
  }
  co_return payloads;
}

void BM_RelayStream20Deltas(benchmark::State& state) {
  Loop loop;
  const std::string url = server().url();
  const double cpu_before = loop.cpu_seconds();
  for (auto _ : state) {
    auto fut = asio::co_spawn(loop.ctx, relay_once(loop.http, url), asio::use_future);
    if (fut.get() != 21) state.SkipWithError("the relay lost chunks");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["loop_cpu_us"] = benchmark::Counter((loop.cpu_seconds() - cpu_before) * 1e6 /
                                                     static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
}
BENCHMARK(BM_RelayStream20Deltas)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FetchParseWrite20Deltas(benchmark::State& state) {
  Loop loop;
  const std::string url = server().url();
  const double cpu_before = loop.cpu_seconds();
  for (auto _ : state) {
    auto fut = asio::co_spawn(loop.ctx, parse_once(loop.http, url), asio::use_future);
    if (fut.get() != 21) state.SkipWithError("the yardstick lost payloads");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["loop_cpu_us"] = benchmark::Counter((loop.cpu_seconds() - cpu_before) * 1e6 /
                                                     static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
}
BENCHMARK(BM_FetchParseWrite20Deltas)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RelaySlowConsumer30MB(benchmark::State& state) {
  Loop loop;
  const std::string url = big_server().url();
  const double stream_mib = static_cast<double>(big_stream_length()) / (1024.0 * 1024.0);
  double growth = 0;
  for (auto _ : state) {
    auto fut = asio::co_spawn(loop.ctx, relay_slowly(loop.http, url), asio::use_future);
    const SlowRead read = fut.get();
    if (read.chunks != kBigEvents) state.SkipWithError("the relay lost chunks");
    growth = std::max(growth, read.peak_mib - read.first_mib);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(big_stream_length()));
  state.counters["stream_mib"] = stream_mib;
  state.counters["peak_rss_growth_mib"] = growth;
}
BENCHMARK(BM_RelaySlowConsumer30MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
