// 20,000 native content events re-encoded into Chat chunks (the role chunk, one chunk per event, the closing chunk
// rendered without receipts), beside the yardstick of splitting the same stream with the event reader, parsing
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
#include "proxy/wire/stream_encoder.hpp"
#include "receipts/store.hpp"
#include "runtime/runtime.hpp"
#include "streaming/sse_parser.hpp"
#include "native_event_stream.hpp"

namespace {

using namespace corvane;

using bench::ReplayedBody;
using bench::stream_bytes;
using bench::stream_chunks;

// Re-encodes the stream for `dialect` clients; each event is written out and dropped, as the server does.
void encode_replayed_stream(benchmark::State& state, proxy::wire::NativeWire dialect) {
  auto rt = runtime::Runtime::create(1, 1);
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  const receipts::DefaultReceiptStore store = receipts::receipt_store_from_env();
  std::size_t events = 0;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto encoder = proxy::wire::native_stream_encoder(std::make_unique<ReplayedBody>(), dialect,
                                                      "m", "scope", store, (*rt)->blocking_pool());
    out_bytes += bench::write_out_events(**rt, *encoder, events);
  }
  state.SetBytesProcessed(state.iterations() * stream_bytes());
  state.counters["out_bytes"] = static_cast<double>(out_bytes) / static_cast<double>(state.iterations());
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_WireStream_ChatChunks(benchmark::State& state) { encode_replayed_stream(state, proxy::wire::NativeWire::Chat); }

void BM_WireStream_Yardstick_SplitParseWrite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::split_parse_write_stream());
  state.SetBytesProcessed(state.iterations() * stream_bytes());
}

BENCHMARK(BM_WireStream_Yardstick_SplitParseWrite)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
// The encoder runs on a runtime thread: the whole process's CPU time measures it, whatever else loads the machine.
BENCHMARK(BM_WireStream_ChatChunks)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same stream re-encoded into Gemini chunks (one chunk per event, the closing chunks from the rendered body).
// It should reach at least 80% of the Chat encoder's throughput in the same run.
void BM_WireStream_GeminiChunks(benchmark::State& state) {
  encode_replayed_stream(state, proxy::wire::NativeWire::Gemini);
}

BENCHMARK(BM_WireStream_GeminiChunks)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same stream re-encoded into named Messages events ("message_start", the text block's start, one delta per
// event, its stop and the closing events). It should reach at least 80% of the Chat encoder's throughput.
void BM_WireStream_MessagesEvents(benchmark::State& state) {
  encode_replayed_stream(state, proxy::wire::NativeWire::Messages);
}

BENCHMARK(BM_WireStream_MessagesEvents)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
