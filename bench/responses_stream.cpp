// 20,000 native content events re-encoded as Responses events (the opening snapshot, the live message and one text
// delta per event, the closing item events and the completed response rendered without receipts), beside the yardstick of splitting the same stream with the event reader, parsing
// each frame and writing it back compactly. The encoder should reach at least 60% of the yardstick's throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "proxy/wire/responses/stream_encoder.hpp"
#include "receipts/store.hpp"
#include "runtime/runtime.hpp"
#include "streaming/sse_parser.hpp"
#include "native_event_stream.hpp"

namespace {

using namespace corvane;

using bench::ReplayedBody;
using bench::stream_bytes;
using bench::stream_chunks;

void BM_ResponsesStream_Encoder(benchmark::State& state) {
  auto rt = runtime::Runtime::create(1, 1);
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  const receipts::DefaultReceiptStore store = receipts::receipt_store_from_env();
  std::size_t events = 0;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto encoder = proxy::wire::responses::responses_stream_encoder(
        std::make_unique<ReplayedBody>(), "scope", store, (*rt)->blocking_pool(),
        proxy::wire::responses::ResponsesStreamRequest{"m", nlohmann::json::object(), false});
    // Each event is written out and dropped, as the server does.
    out_bytes += bench::write_out_events(**rt, *encoder, events);
  }
  state.SetBytesProcessed(state.iterations() * stream_bytes());
  state.counters["out_bytes"] = static_cast<double>(out_bytes) / static_cast<double>(state.iterations());
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_ResponsesStream_Yardstick_SplitParseWrite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::split_parse_write_stream());
  state.SetBytesProcessed(state.iterations() * stream_bytes());
}

BENCHMARK(BM_ResponsesStream_Yardstick_SplitParseWrite)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
// The encoder runs on a runtime thread: the whole process's CPU time measures it, whatever else loads the machine.
BENCHMARK(BM_ResponsesStream_Encoder)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
