// The OpenAI provider's stream-event parse over 100,000 "response.output_text.delta" events, beside the yardstick
// of a bounded parse plus compact write of the same event data (at most 2x its time).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "empty_home.hpp"
#include "event_payloads.hpp"
#include "providers/openai_family.hpp"

namespace {

using namespace corvane;

const std::vector<std::string>& events() {
  static const std::vector<std::string> all = bench::output_text_deltas(5, 100000);
  return all;
}

void BM_OpenAiStream_ParseWrite(benchmark::State& state) { bench::parse_write_each(state, events()); }
BENCHMARK(BM_OpenAiStream_ParseWrite)->Unit(benchmark::kMillisecond);

void BM_OpenAiStream_ParseStreamEvent(benchmark::State& state) {
  bench::use_empty_home();
  const auto provider = providers::openai_provider_new("sk-bench");
  bench::parse_each(state, events(), [&](const std::string& data) { return provider->parse_stream_event("gpt-6-astra", data); });
}
BENCHMARK(BM_OpenAiStream_ParseStreamEvent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
