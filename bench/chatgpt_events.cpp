// The ChatGPT stream-event translation over 100,000 "response.output_text.delta" events, beside the OpenAI
// provider's own stream-event parse of the same data (at most 2.5x its time: each event is read twice, once for the
// terminal check and once by the OpenAI translation).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "empty_home.hpp"
#include "json/write.hpp"
#include "providers/base_url.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "providers/openai_family.hpp"
#include "words.hpp"

namespace {

using namespace corvane;

constexpr std::size_t kEvents = 100000;

const std::vector<std::string>& events() {
  static const std::vector<std::string> all = [] {
    std::mt19937 rng(11);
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

void BM_ChatgptEvents_OpenAiParseStreamEvent(benchmark::State& state) {
  bench::use_empty_home();
  const providers::OpenAiProvider provider(std::string(), providers::default_base_url("openai"));
  events();  // made before the clock runs
  for (auto _ : state) {
    for (const std::string& data : events()) {
      auto chunk = provider.parse_stream_event("chatgpt/gpt-6-sol", data);
      if (!chunk || !chunk->has_value()) {
        state.SkipWithError("an event gave no chunk");
        return;
      }
      benchmark::DoNotOptimize(chunk);
    }
  }
  finish(state);
}
BENCHMARK(BM_ChatgptEvents_OpenAiParseStreamEvent)->Unit(benchmark::kMillisecond);

void BM_ChatgptEvents_EventToChunk(benchmark::State& state) {
  bench::use_empty_home();
  events();
  for (auto _ : state) {
    for (const std::string& data : events()) {
      auto chunk = providers::chatgpt::chatgpt_event_to_chunk("gpt-6-sol", data);
      if (!chunk || !chunk->has_value()) {
        state.SkipWithError("an event gave no chunk");
        return;
      }
      benchmark::DoNotOptimize(chunk);
    }
  }
  finish(state);
}
BENCHMARK(BM_ChatgptEvents_EventToChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
