// The Gemini provider's stream-payload parse over 100,000 text chunks, beside the yardstick of a bounded parse plus
// compact write of the same payloads (at most 3x its time).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "empty_home.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "providers/gemini.hpp"
#include "words.hpp"

namespace {

using namespace corvane;

constexpr std::size_t kGeminiPayloads = 100000;

const std::vector<std::string>& payloads() {
  static const std::vector<std::string> all = [] {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> length(3, 24);
    std::vector<std::string> out;
    out.reserve(kGeminiPayloads);
    for (std::size_t i = 0; i < kGeminiPayloads; ++i) {
      std::string data = R"({"candidates":[{"content":{"parts":[{"text":)";
      corvane::json::append_json_string(data, bench::words(rng, length(rng)) + " ");
      data += R"(}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":)" +
              std::to_string(i + 1) + R"(,"totalTokenCount":)" + std::to_string(i + 13) +
              R"(},"modelVersion":"gemini-3-flash","responseId":"mT3aaJq5LuXq-8YP6c2TqAc"})";
      out.push_back(std::move(data));
    }
    return out;
  }();
  return all;
}

void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kGeminiPayloads));
}

void BM_GeminiStream_ParseWrite(benchmark::State& state) {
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
BENCHMARK(BM_GeminiStream_ParseWrite)->Unit(benchmark::kMillisecond);

void BM_GeminiStream_ParseStreamEvent(benchmark::State& state) {
  bench::use_empty_home();
  // As the stream translation makes it: no account key.
  const auto provider = providers::gemini_provider_new("");
  payloads();
  for (auto _ : state) {
    for (const std::string& data : payloads()) {
      auto chunk = provider->parse_stream_event("gemini-3-flash", data);
      if (!chunk || !chunk->has_value()) {
        state.SkipWithError("a payload gave no chunk");
        return;
      }
      benchmark::DoNotOptimize(chunk);
    }
  }
  finish(state);
}
BENCHMARK(BM_GeminiStream_ParseStreamEvent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
