// The request half of the wire layer before a stub, beside its yardstick in the same run: a layer that only reads
// the same 16 KiB Chat Completions request and parses it under the same budget before the same stub. The wire
// layer should reach at least 40% of the yardstick's requests per second on a request without replayed history.
// Both are driven from a coroutine on the runtime, 16 requests per iteration. Such a request reads no receipts, so
// its conversion runs on the calling thread; one with replayed history goes to the runtime's blocking pool.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "chat_request.hpp"
#include "wire_runtime.hpp"
#include "json/bounded.hpp"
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

constexpr int kRequestsPerIteration = 16;

// About 16 KiB: a system prompt and user turns, with five function tools; no history to check against receipts.
const std::string& chat_request_text() {
  static const std::string text = [] {
    std::mt19937 rng(67);
    nlohmann::json request = {{"model", "openai/gpt-x"}, {"temperature", 0.2}};
    nlohmann::json messages = nlohmann::json::array({{{"role", "system"}, {"content", bench::words(rng, 2000)}}});
    for (int turn = 0; turn < 8; ++turn) {
      messages.push_back({{"role", "user"}, {"content", bench::words(rng, 1400)}});
    }
    request["messages"] = std::move(messages);
    request["tools"] = bench::chat_function_tools(rng);
    return json::to_json_string(request);
  }();
  return text;
}

// The same size as twenty turns with tool calls, results and assistant text: each assistant turn is looked up in
// the receipt store.
const std::string& history_request_text() {
  static const std::string text = [] {
    std::mt19937 rng(67);
    nlohmann::json request = {{"model", "openai/gpt-x"}, {"temperature", 0.2}};
    request["messages"] = bench::chat_tool_conversation(rng, 16000);
    request["tools"] = bench::chat_function_tools(rng);
    return json::to_json_string(request);
  }();
  return text;
}

asio::awaitable<Response> stub(Request request) {
  auto reading = proxy::server::read_body(*request.body, proxy::wire::kWireBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) throw std::runtime_error("stub: body unreadable");
  // An event stream: the answer half only wraps it in the dialect's encoder, so the request half is what is timed.
  co_return Response::text(body->empty() ? 500 : 200, std::string(), "text/event-stream");
}

// The yardstick: the body read under the same limit and parsed under the same budget, then the stub.
Service read_parse_layer(Service next) {
  return [next = std::move(next)](Request request) -> asio::awaitable<Response> {
    auto reading = proxy::server::read_body(*request.body, proxy::wire::kWireBodyLimit);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return Response::empty(413);
    {
      json::BoundedJson parsed = json::json_from_slice_bounded(*bytes, json::REQUEST_JSON_BUDGET);
      if (!parsed) co_return Response::empty(400);
      benchmark::DoNotOptimize(parsed);
    }
    request.body = proxy::server::body_from_bytes(std::move(*bytes));
    auto work = next(std::move(request));
    co_return co_await std::move(work);
  };
}

asio::awaitable<int> batch(const Service& service, const std::string& text) {
  int answered = 0;
  for (int i = 0; i < kRequestsPerIteration; ++i) {
    Request request;
    request.method = "POST";
    request.target = "/v1/chat/completions";
    request.headers.add("authorization", "Bearer sk-bench");
    request.headers.add("content-type", "application/json");
    request.body = proxy::server::body_from_bytes(text);
    request.extensions.insert(bench::wire_receipt_store());
    auto call = service(std::move(request));
    const Response answer = co_await std::move(call);
    if (answer.status != 200) throw std::runtime_error("refused: " + std::to_string(answer.status));
    ++answered;
  }
  co_return answered;
}

void run(benchmark::State& state, const Service& service, const std::string& text = chat_request_text()) {
  auto& rt = bench::wire_runtime();
  int total = 0;
  for (auto _ : state) total += rt.block_on(batch(service, text));
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations() * kRequestsPerIteration);
  state.SetBytesProcessed(state.iterations() * kRequestsPerIteration *
                          static_cast<std::int64_t>(text.size()));
  state.counters["request_bytes"] = static_cast<double>(text.size());
}

void BM_ReadParseYardstick(benchmark::State& state) {
  const Service service = read_parse_layer(stub);
  run(state, service);
}

void BM_WireLayerRequestHalf(benchmark::State& state) {
  bench::use_empty_home();
  auto registry = std::make_shared<const providers::ProviderRegistry>(providers::provider_registry_new());
  const Service service = proxy::wire::native_wire_layer(registry, bench::wire_runtime().blocking_pool())(stub);
  run(state, service);
}

// Not held to the target: beside the yardstick to show what the receipt lookups of a replayed history cost.
void BM_WireLayerRequestHalfWithHistory(benchmark::State& state) {
  bench::use_empty_home();
  auto registry = std::make_shared<const providers::ProviderRegistry>(providers::provider_registry_new());
  const Service service = proxy::wire::native_wire_layer(registry, bench::wire_runtime().blocking_pool())(stub);
  run(state, service, history_request_text());
}

void BM_ReadParseYardstickWithHistory(benchmark::State& state) {
  const Service service = read_parse_layer(stub);
  run(state, service, history_request_text());
}

BENCHMARK(BM_ReadParseYardstick)->UseRealTime();
BENCHMARK(BM_WireLayerRequestHalf)->UseRealTime();
BENCHMARK(BM_ReadParseYardstickWithHistory)->UseRealTime();
BENCHMARK(BM_WireLayerRequestHalfWithHistory)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
