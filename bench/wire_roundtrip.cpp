// Both halves of the wire layer around a stub handler, beside the stub called directly in the same run: a 4 KiB
// Chat Completions request converted, the stub's whole native answer rendered back. The layer should add at most
// 100 us per request to the stub's own time (mean per iteration, one request each, driven from a coroutine on the
// runtime; the conversion and the rendering run on its blocking pool).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "chat_request.hpp"
#include "wire_runtime.hpp"
#include "json/write.hpp"
#include "platform/env.hpp"
#include "providers/registry.hpp"
#include "proxy/server/service.hpp"
#include "proxy/wire/layer.hpp"
#include "receipts/store.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane;
using proxy::server::Request;
using proxy::server::Response;
using proxy::server::Service;

// About 4 KiB: a system prompt, two user turns and two function tools.
const std::string& request_text() {
  static const std::string text = [] {
    std::mt19937 rng(72);
    nlohmann::json request = {{"model", "openai/gpt-x"}, {"temperature", 0.2}};
    request["messages"] = nlohmann::json::array({{{"role", "system"}, {"content", bench::words(rng, 900)}},
                                                 {{"role", "user"}, {"content", bench::words(rng, 1400)}},
                                                 {{"role", "user"}, {"content", bench::words(rng, 1000)}}});
    nlohmann::json tools = bench::chat_function_tools(rng);
    tools.erase(tools.begin() + 2, tools.end());
    request["tools"] = std::move(tools);
    return json::to_json_string(request);
  }();
  return text;
}

// The native whole answer of the stub: a paragraph of text and its usage, as the chat handler writes one.
const std::string& answer_text() {
  static const std::string text = [] {
    std::mt19937 rng(27);
    nlohmann::json answer = {{"id", "chatcmpl-bench"},
                             {"model", "gpt-x"},
                             {"provider", "openai"},
                             {"created", 1700000000},
                             {"finish_reason", "stop"},
                             {"message", {{"role", "assistant"}, {"content", bench::words(rng, 1200)}}},
                             {"usage", {{"input_tokens", 900}, {"output_tokens", 300}, {"total_tokens", 1200}}},
                             {"x-corvane-served-model", "gpt-x"}};
    return json::to_json_string(answer);
  }();
  return text;
}

asio::awaitable<Response> stub(Request request) {
  auto reading = proxy::server::read_body(*request.body, proxy::wire::kWireBodyLimit);
  auto body = co_await std::move(reading);
  if (!body || body->empty()) throw std::runtime_error("stub: body unreadable");
  co_return Response::text(200, answer_text(), "application/json");
}

asio::awaitable<std::size_t> one_request(const Service& service) {
  Request request;
  request.method = "POST";
  request.target = "/v1/chat/completions";
  request.headers.add("authorization", "Bearer sk-bench");
  request.headers.add("content-type", "application/json");
  request.body = proxy::server::body_from_bytes(request_text());
  request.extensions.insert(bench::wire_receipt_store());
  auto call = service(std::move(request));
  Response answer = co_await std::move(call);
  if (answer.status != 200) throw std::runtime_error("refused: " + std::to_string(answer.status));
  const auto* body = std::get_if<std::string>(&answer.body);
  if (body == nullptr) throw std::runtime_error("not a whole answer");
  co_return body->size();
}

void run(benchmark::State& state, const Service& service) {
  auto& rt = bench::wire_runtime();
  std::size_t answered = 0;
  for (auto _ : state) answered += rt.block_on(one_request(service));
  benchmark::DoNotOptimize(answered);
  state.SetItemsProcessed(state.iterations());
  state.counters["request_bytes"] = static_cast<double>(request_text().size());
  state.counters["answer_bytes"] = static_cast<double>(answer_text().size());
}

// The yardstick: the stub alone, reading the same request and answering the same native answer.
void BM_StubDirect(benchmark::State& state) {
  const Service service = stub;
  run(state, service);
}

void BM_WireLayerRoundTrip(benchmark::State& state) {
  bench::use_empty_home();
  auto registry = std::make_shared<const providers::ProviderRegistry>(providers::provider_registry_new());
  const Service service = proxy::wire::native_wire_layer(registry, bench::wire_runtime().blocking_pool())(stub);
  run(state, service);
}

asio::awaitable<Response> stream_stub(Request request) {
  auto reading = proxy::server::read_body(*request.body, proxy::wire::kWireBodyLimit);
  auto body = co_await std::move(reading);
  if (!body || body->empty()) throw std::runtime_error("stub: body unreadable");
  co_return Response::text(200, std::string(), "text/event-stream");
}

// Not held to the target: the request half alone (the stub's answer is an event stream, which the answer half
// only wraps), to tell the two halves' shares apart.
void BM_WireLayerRequestHalfOnly(benchmark::State& state) {
  bench::use_empty_home();
  auto registry = std::make_shared<const providers::ProviderRegistry>(providers::provider_registry_new());
  const Service service = proxy::wire::native_wire_layer(registry, bench::wire_runtime().blocking_pool())(stream_stub);
  auto& rt = bench::wire_runtime();
  for (auto _ : state) {
    Request request;
    request.method = "POST";
    request.target = "/v1/chat/completions";
    request.headers.add("authorization", "Bearer sk-bench");
    request.body = proxy::server::body_from_bytes(request_text());
    request.extensions.insert(bench::wire_receipt_store());
    Response answer = rt.block_on(service(std::move(request)));
    if (answer.status != 200) throw std::runtime_error("refused: " + std::to_string(answer.status));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StubDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WireLayerRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WireLayerRequestHalfOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
