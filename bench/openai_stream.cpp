// The OpenAI provider's stream-event parse over 100,000 "response.output_text.delta" events, beside the yardstick
// of a bounded parse plus compact write of the same event data (at most 2x its time).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "empty_home.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "providers/openai_family.hpp"
#include "words.hpp"

namespace {

using namespace corvane;

constexpr std::size_t kEvents = 100000;

const std::vector<std::string>& events() {
  static const std::vector<std::string> all = [] {
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> length(3, 24);
    std::vector<std::string> out;
    out.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      std::string data = R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(i + 4) +
                         R"(,"item_id":"msg_68c1f0e2a9d48190b7c35e1f0a6d2c4b","output_index":1,"content_index":0,"delta":)";
      corvane::json::append_json_string(data, bench::words(rng, length(rng)) + " ");
      data += R"(,"logprobs":[],"obfuscation":"k3Rz"})";
      out.push_back(std::move(data));
    }
    return out;
  }();
  return all;
}

void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEvents));
}

void BM_OpenAiStream_ParseWrite(benchmark::State& state) {
  events();  // made before the clock runs
  for (auto _ : state) {
    for (const std::string& data : events()) {
      auto parsed = corvane::json::json_from_str_bounded(data, corvane::json::STREAM_JSON_BUDGET);
      std::string out = corvane::json::to_json_string(*parsed);
      benchmark::DoNotOptimize(out);
    }
  }
  finish(state);
}
BENCHMARK(BM_OpenAiStream_ParseWrite)->Unit(benchmark::kMillisecond);

void BM_OpenAiStream_ParseStreamEvent(benchmark::State& state) {
  bench::use_empty_home();
  const auto provider = providers::openai_provider_new("sk-bench");
  events();
  for (auto _ : state) {
    for (const std::string& data : events()) {
      auto chunk = provider->parse_stream_event("gpt-6-astra", data);
      if (!chunk || !chunk->has_value()) {
        state.SkipWithError("an event gave no chunk");
        return;
      }
      benchmark::DoNotOptimize(chunk);
    }
  }
  finish(state);
}
BENCHMARK(BM_OpenAiStream_ParseStreamEvent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
