// The ChatGPT stream-event translation over 100,000 "response.output_text.delta" events, beside the OpenAI
// provider's own stream-event parse of the same data (at most 2.5x its time: each event is read twice, once for the
// terminal check and once by the OpenAI translation).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "empty_home.hpp"
#include "event_payloads.hpp"
#include "providers/base_url.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "providers/openai_family.hpp"

namespace {

using namespace corvane;

const std::vector<std::string>& events() {
  static const std::vector<std::string> all = bench::output_text_deltas(11, 100000);
  return all;
}

void BM_ChatgptEvents_OpenAiParseStreamEvent(benchmark::State& state) {
  bench::use_empty_home();
  const providers::OpenAiProvider provider(std::string(), providers::default_base_url("openai"));
  bench::parse_each(state, events(),
                    [&](const std::string& data) { return provider.parse_stream_event("chatgpt/gpt-6-sol", data); });
}
BENCHMARK(BM_ChatgptEvents_OpenAiParseStreamEvent)->Unit(benchmark::kMillisecond);

void BM_ChatgptEvents_EventToChunk(benchmark::State& state) {
  bench::use_empty_home();
  bench::parse_each(state, events(),
                    [](const std::string& data) { return providers::chatgpt::chatgpt_event_to_chunk("gpt-6-sol", data); });
}
BENCHMARK(BM_ChatgptEvents_EventToChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
