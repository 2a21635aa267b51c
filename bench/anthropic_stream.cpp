// The Anthropic provider's stream-event parse over 100,000 "text_delta" payloads, beside the yardstick of a bounded
// parse plus compact write of the same payloads (at most 3x its time).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "empty_home.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "providers/anthropic.hpp"
#include "providers/anthropic_answer.hpp"
#include "words.hpp"

namespace {

using namespace corvane;

constexpr std::size_t kAnthropicEvents = 100000;

const std::vector<std::string>& payloads() {
  static const std::vector<std::string> all = [] {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> length(3, 24);
    std::vector<std::string> out;
    out.reserve(kAnthropicEvents);
    for (std::size_t i = 0; i < kAnthropicEvents; ++i) {
      std::string data = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
      corvane::json::append_json_string(data, bench::words(rng, length(rng)) + " ");
      data += "}}";
      out.push_back(std::move(data));
    }
    return out;
  }();
  return all;
}

void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAnthropicEvents));
}

void BM_AnthropicStream_ParseWrite(benchmark::State& state) {
  payloads();  // made before the clock runs
  for (auto _ : state) {
    for (const std::string& data : payloads()) {
      auto parsed = corvane::json::json_from_str_bounded(data, corvane::json::STREAM_JSON_BUDGET);
      std::string out = corvane::json::to_json_string(*parsed);
      benchmark::DoNotOptimize(out);
    }
  }
  finish(state);
}
BENCHMARK(BM_AnthropicStream_ParseWrite)->Unit(benchmark::kMillisecond);

void BM_AnthropicStream_ParseStreamEvent(benchmark::State& state) {
  bench::use_empty_home();
  const auto provider = providers::anthropic_provider_new("");
  payloads();
  for (auto _ : state) {
    for (const std::string& data : payloads()) {
      auto chunk = providers::anthropic_parse_stream_event(*provider, "claude-sonnet-4-5", data);
      if (!chunk || !chunk->has_value()) {
        state.SkipWithError("a payload gave no chunk");
        return;
      }
      benchmark::DoNotOptimize(chunk);
    }
  }
  finish(state);
}
BENCHMARK(BM_AnthropicStream_ParseStreamEvent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
