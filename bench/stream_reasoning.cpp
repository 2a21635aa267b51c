// The stream reasoning pass over 100,000 Anthropic "text_delta" events with their adapter chunks, beside the
// yardstick of a bounded parse plus compact write of each chunk text (at most 1.5x its time).
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gateway/replay_scope.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "reasoning/stream_normalize.hpp"
#include "words.hpp"

namespace {

using namespace corvane;

constexpr std::size_t kEvents = 100000;

// Two forms of one delta: the event and the chunk carry the same text, and the pass is given them
// together.
struct Sample {
  nlohmann::json event;  // as the adapter received it, parsed once before the pass
  std::string chunk;     // the adapter's chunk text
};

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> length(3, 24);
    std::vector<Sample> out;
    out.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      const std::string text = bench::words(rng, length(rng)) + " ";
      std::string event = R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":)";
      // append_json_string writes the quotes as well as the escapes, so the literal before it ends
      // at the colon and the closing braces follow directly.
      corvane::json::append_json_string(event, text);
      event += "}}";
      std::string chunk = R"({"choices":[{"delta":{"content":)";
      corvane::json::append_json_string(chunk, text);
      chunk += R"(},"finish_reason":null,"index":0}],"created":1767225600,)"
               R"("id":"msg_01XFDUDYJgAACzvnptvVoYEL","model":"claude-sonnet-4-5","object":"chat.completion.chunk"})";
      out.push_back(Sample{nlohmann::json::parse(event), std::move(chunk)});
    }
    return out;
  }();
  return all;
}

// Counts one item per event, which holds only if the caller went through all samples in each
// iteration; both benchmarks then report comparable events per second.
void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
}

void BM_StreamReasoning_ParseWrite(benchmark::State& state) {
  samples();  // made before the clock runs
  for (auto _ : state) {
    for (const Sample& sample : samples()) {
      auto parsed = corvane::json::json_from_str_bounded(sample.chunk, corvane::json::STREAM_JSON_BUDGET);
      std::string out = corvane::json::to_json_string(*parsed);
      benchmark::DoNotOptimize(out);
    }
  }
  finish(state);
}
BENCHMARK(BM_StreamReasoning_ParseWrite)->Unit(benchmark::kMillisecond);

void BM_StreamReasoning_Normalize(benchmark::State& state) {
  const gateway::ReplayScope scope{"anthropic", "claude-sonnet-4-5", model::WireFormat::anthropic_messages,
                                   model::ModelFamily::claude, std::nullopt};
  // A filter may run this benchmark alone, so it too builds the samples before timing; once they
  // exist, the call only returns them.
  samples();
  for (auto _ : state) {
    for (const Sample& sample : samples()) {
      auto chunk = reasoning::normalize_stream_reasoning(scope, sample.event, sample.chunk);
      // Two layers are checked: the outer one is false when the pass failed, the inner one when it
      // gave no chunk. Each sample is a text delta with a chunk, so either counts as an error.
      if (!chunk || !chunk->has_value()) {
        state.SkipWithError("an event gave no chunk");
        // A break would leave only the inner loop, so this returns, and no item count is set for
        // the failed run.
        return;
      }
      benchmark::DoNotOptimize(chunk);
    }
  }
  finish(state);
}
BENCHMARK(BM_StreamReasoning_Normalize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
