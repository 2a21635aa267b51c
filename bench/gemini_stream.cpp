// The Gemini provider's stream-payload parse over 100,000 text chunks, beside the yardstick of a bounded parse plus
// compact write of the same payloads (at most 3x its time).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "empty_home.hpp"
#include "event_payloads.hpp"
#include "providers/gemini.hpp"

namespace {

using namespace corvane;

const std::vector<std::string>& payloads() {
  static const std::vector<std::string> all = bench::word_payloads(11, 100000, [](std::size_t i, const std::string& text) {
    return R"({"candidates":[{"content":{"parts":[{"text":)" + text +
           R"(}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":)" +
           std::to_string(i + 1) + R"(,"totalTokenCount":)" + std::to_string(i + 13) +
           R"(},"modelVersion":"gemini-3-flash","responseId":"mT3aaJq5LuXq-8YP6c2TqAc"})";
  });
  return all;
}

void BM_GeminiStream_ParseWrite(benchmark::State& state) { bench::parse_write_each(state, payloads()); }
BENCHMARK(BM_GeminiStream_ParseWrite)->Unit(benchmark::kMillisecond);

void BM_GeminiStream_ParseStreamEvent(benchmark::State& state) {
  bench::use_empty_home();
  // As the stream translation makes it: no account key.
  const auto provider = providers::gemini_provider_new("");
  bench::parse_each(state, payloads(), [&](const std::string& data) { return provider->parse_stream_event("gemini-3-flash", data); });
}
BENCHMARK(BM_GeminiStream_ParseStreamEvent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
