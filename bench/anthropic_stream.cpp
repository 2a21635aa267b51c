// The Anthropic provider's stream-event parse over 100,000 "text_delta" payloads, beside the yardstick of a bounded
// parse plus compact write of the same payloads (at most 3x its time).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "empty_home.hpp"
#include "event_payloads.hpp"
#include "providers/anthropic.hpp"
#include "providers/anthropic_answer.hpp"

namespace {

using namespace corvane;

const std::vector<std::string>& payloads() {
  static const std::vector<std::string> all = bench::word_payloads(11, 100000, [](std::size_t, const std::string& text) {
    return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + text + "}}";
  });
  return all;
}

void BM_AnthropicStream_ParseWrite(benchmark::State& state) { bench::parse_write_each(state, payloads()); }
BENCHMARK(BM_AnthropicStream_ParseWrite)->Unit(benchmark::kMillisecond);

void BM_AnthropicStream_ParseStreamEvent(benchmark::State& state) {
  bench::use_empty_home();
  const auto provider = providers::anthropic_provider_new("");
  bench::parse_each(state, payloads(), [&](const std::string& data) {
    return providers::anthropic_parse_stream_event(*provider, "claude-sonnet-4-5", data);
  });
}
BENCHMARK(BM_AnthropicStream_ParseStreamEvent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
