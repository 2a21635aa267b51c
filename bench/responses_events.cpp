// Live text of a streamed Responses answer: building and framing 100,000 delta events, beside the yardstick of
// writing the same finished data objects with the compact JSON writer. The builder should reach at least half
// the yardstick's throughput.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/write.hpp"
#include "proxy/wire/responses/events.hpp"

namespace {

using namespace corvane;
using proxy::wire::responses::ResponsesEventState;

constexpr int kDeltas = 100000;

const std::vector<std::string>& pieces() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kDeltas; ++i) out.push_back(i % 3 == 0 ? " the" : (i % 3 == 1 ? " quick \"fox\"" : "\n"));
    return out;
  }();
  return texts;
}

ResponsesEventState fresh_state() {
  model::Response response;
  response.id = "resp_0c1d2e3f4a5b6c7d8e9f";
  return proxy::wire::responses::responses_in_progress_snapshot(std::move(response));
}

void BM_LiveDeltas_BuildAndFrame(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto events_state = fresh_state();
    std::string wire;
    for (const auto& text : pieces()) {
      for (const auto& event : proxy::wire::responses::responses_message_item_events(events_state, text)) {
        wire.clear();
        proxy::server::append_sse_event(wire, event);
        bytes += wire.size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

void BM_LiveDeltas_WriteFinishedData(benchmark::State& state) {
  // The same data objects, already built; only their writing is timed.
  auto events_state = fresh_state();
  std::vector<nlohmann::json> objects;
  objects.reserve(kDeltas);
  for (const auto& text : pieces()) {
    for (const auto& event : proxy::wire::responses::responses_message_item_events(events_state, text)) {
      if (event.name == "response.output_text.delta") objects.push_back(nlohmann::json::parse(event.data));
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& object : objects) bytes += json::to_json_string(object).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

BENCHMARK(BM_LiveDeltas_WriteFinishedData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveDeltas_BuildAndFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
