// Usage tracking on a streamed Chat Completions answer: the relay's retained stream state and the translation's
// usage tracker each see every payload of a 20-delta stream (then a finish chunk and a usage chunk), beside the
// yardstick of a bounded parse plus compact write of the same payloads. Each should stay within 1.5x of it per
// payload (items_per_second counts payloads).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dispatch/retained_stream.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "streaming/stream_usage.hpp"

namespace {

using namespace corvane;

std::vector<std::string> chat_stream() {
  std::vector<std::string> payloads;
  const std::string head =
      R"({"id":"chatcmpl-9f3b2c7d1e","object":"chat.completion.chunk","created":1765700000,"model":"gpt-6-astra",)";
  for (int i = 0; i < 20; ++i) {
    payloads.push_back(head + R"("choices":[{"index":0,"delta":{"content":"token )" + std::to_string(i) +
                       R"( of a reasonably sized streamed answer"},"finish_reason":null}],"usage":null})");
  }
  payloads.push_back(head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null})");
  payloads.push_back(head + R"("choices":[],"usage":{"prompt_tokens":12840,"completion_tokens":913,)"
                            R"("total_tokens":13753,"prompt_tokens_details":{"cached_tokens":11264},)"
                            R"("completion_tokens_details":{"reasoning_tokens":320},"cost":0.0123}})");
  return payloads;
}

const std::vector<std::string>& payloads() {
  static const std::vector<std::string> p = chat_stream();
  return p;
}

void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(payloads().size()));
}

void BM_Stream_ParseWrite(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : payloads()) {
      auto parsed = json::json_from_str_bounded(p, json::STREAM_JSON_BUDGET);
      std::string out = json::to_json_string(*parsed);
      benchmark::DoNotOptimize(out);
    }
  }
  finish(state);
}

void BM_Stream_RetainedObserve(benchmark::State& state) {
  const gateway::ReplayScope scope{"openai", "gpt-6-astra", model::WireFormat::openai_chat, std::nullopt,
                                   std::nullopt};
  for (auto _ : state) {
    auto retained = dispatch::retained_stream_state_new(scope, gateway::DEFAULT_RETENTION_LIMITS);
    for (const auto& p : payloads()) {
      auto seen = dispatch::retained_stream_observe(retained, p);
      benchmark::DoNotOptimize(seen);
    }
    auto final_usage = dispatch::retained_stream_take_final(retained);
    if (!final_usage) state.SkipWithError("no final usage");
    benchmark::DoNotOptimize(final_usage);
  }
  finish(state);
}

void BM_Stream_MergeChunkUsage(benchmark::State& state) {
  for (auto _ : state) {
    streaming::UsageTracker tracker{std::make_shared<streaming::RetentionBudget>(16777216, 4096)};
    for (const auto& p : payloads()) {
      auto out = streaming::merge_chunk_usage(tracker, p);
      benchmark::DoNotOptimize(out);
    }
    auto closing = streaming::final_usage_chunk(tracker);
    if (!closing) state.SkipWithError("no closing chunk");
    benchmark::DoNotOptimize(closing);
  }
  finish(state);
}

BENCHMARK(BM_Stream_ParseWrite);
BENCHMARK(BM_Stream_RetainedObserve);
BENCHMARK(BM_Stream_MergeChunkUsage);

}  // namespace

BENCHMARK_MAIN();
