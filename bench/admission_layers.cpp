// POST /v1/chat through the admission layer and the request-body limits to a service that answers at once, the
// answer body drained as a connection would; beside the same service called directly after a bounded parse of
// the same body. Both run on one thread, called from a strand as a connection does, 64 requests per iteration.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "json/bounded.hpp"
#include "proxy/body_limits.hpp"
#include "proxy/lifetime/admission.hpp"
#include "proxy/lifetime/lifetime_body.hpp"
#include "runtime/select.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using proxy::server::Request;
using proxy::server::Response;
using proxy::server::Service;

constexpr int kBatch = 64;

std::string chat_body(std::size_t size) {
  const std::string head = R"({"model":"openai/gpt-4o-mini","stream":false,"messages":[{"role":"system","content":)"
                           R"("You are terse."},{"role":"user","content":")";
  const std::string tail = R"("}],"config":{"max_tokens":256,"temperature":0.2}})";
  std::string text;
  while (text.size() < size - head.size() - tail.size()) text += "tell me about the weather in Lisbon. ";
  text.resize(size - head.size() - tail.size());
  return head + text + tail;
}

Service answers_at_once() {
  return [](Request) -> asio::awaitable<Response> {
    co_return Response::text(200, R"({"id":"r1","message":{"role":"assistant","content":"ok"}})", "application/json");
  };
}

Request post_chat(const std::string& body) {
  Request r;
  r.method = "POST";
  r.target = "/v1/chat";
  r.headers.add("content-type", "application/json");
  r.body = proxy::server::body_from_bytes(body);
  return r;
}

asio::awaitable<std::size_t> drain(Response& response) {
  if (auto* text = std::get_if<std::string>(&response.body)) co_return text->size();
  auto& source = std::get<std::unique_ptr<proxy::server::BodySource>>(response.body);
  std::size_t n = 0;
  for (;;) {
    auto frame = co_await source->next();
    if (!frame || !*frame) co_return n;
    n += (*frame)->size();
  }
}

asio::awaitable<void> layered_batch(const Service& service, const std::string& body, std::size_t& bytes) {
  for (int i = 0; i < kBatch; ++i) {
    auto call = service(post_chat(body));
    Response answer = co_await std::move(call);
    if (answer.status != 200) throw std::runtime_error("unexpected status " + std::to_string(answer.status));
    bytes += co_await drain(answer);
  }
}

asio::awaitable<void> direct_batch(const Service& service, const std::string& body, std::size_t& bytes) {
  for (int i = 0; i < kBatch; ++i) {
    Request request = post_chat(body);
    auto text = co_await proxy::server::read_body(*request.body, proxy::kNativeBodyLimit);
    if (!text) throw std::runtime_error("body");
    {
      const auto parsed = json::json_from_slice_bounded(*text, json::REQUEST_JSON_BUDGET);
      if (!parsed) throw std::runtime_error("parse");
      benchmark::DoNotOptimize(parsed->size());
    }
    request.body = proxy::server::body_from_bytes(std::move(*text));
    auto call = service(std::move(request));
    Response answer = co_await std::move(call);
    bytes += co_await drain(answer);
  }
}

// A connection calls its service from the connection's own strand; both sides are called from one here too.
template <class Batch>
void run(benchmark::State& state, const Service& service, Batch batch) {
  asio::io_context io(1);
  const auto strand = asio::make_strand(io.get_executor());
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    asio::co_spawn(strand, batch(service, body, bytes), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(body.size()));
}

// The layers need an executor for their semaphores; the io_context of each run is separate, so the state is
// built on a context of its own that is never run (the semaphore only uses it for parked waiters).
asio::io_context& limits_context() {
  static asio::io_context io(1);
  return io;
}

void BM_ThroughAdmissionAndBodyLimits(benchmark::State& state) {
  proxy::AdmissionState admission{
      dispatch::make_concurrency_limits(limits_context().get_executor(), dispatch::ConcurrencySettings{256, {}}),
      std::chrono::seconds(7200), std::chrono::seconds(21600)};
  const Service service = proxy::admission_layer(admission)(proxy::native_body_limits(answers_at_once()));
  run(state, service, layered_batch);
}

void BM_DirectAfterBoundedParse(benchmark::State& state) {
  const Service service = answers_at_once();
  run(state, service, direct_batch);
}

// The parts of the layered path alone, to show where its time goes.
void BM_BodyLimitsAlone(benchmark::State& state) {
  const Service service = proxy::native_body_limits(answers_at_once());
  run(state, service, layered_batch);
}

void BM_BodyGuardAlone(benchmark::State& state) {
  auto sem = std::make_shared<runtime::AsyncSemaphore>(limits_context().get_executor(), 256);
  const Service service = [sem](Request r) -> asio::awaitable<Response> {
    auto ex = co_await asio::this_coro::executor;
    auto lifetime = proxy::new_request_lifetime(ex, r.path(), std::chrono::seconds(7200), std::chrono::seconds(7200));
    auto answer = answers_at_once()(std::move(r));
    Response a = co_await std::move(answer);
    co_return proxy::guard_response_body(ex, std::move(a), "/v1/chat", lifetime, std::move(*sem->try_acquire()));
  };
  run(state, service, layered_batch);
}

void BM_LifetimeRaceAlone(benchmark::State& state) {
  const Service service = [](Request r) -> asio::awaitable<Response> {
    auto ex = co_await asio::this_coro::executor;
    auto lifetime = proxy::new_request_lifetime(ex, r.path(), std::chrono::seconds(7200), std::chrono::seconds(7200));
    auto work = answers_at_once()(std::move(r));
    auto answer = co_await proxy::run_within_lifetime(lifetime, std::move(work));
    co_return std::move(*answer);
  };
  run(state, service, layered_batch);
}
BENCHMARK(BM_DirectAfterBoundedParse)->Arg(1024)->Arg(16 * 1024);
BENCHMARK(BM_ThroughAdmissionAndBodyLimits)->Arg(1024)->Arg(16 * 1024);
BENCHMARK(BM_BodyLimitsAlone)->Arg(1024);
BENCHMARK(BM_BodyGuardAlone)->Arg(1024);
BENCHMARK(BM_LifetimeRaceAlone)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
