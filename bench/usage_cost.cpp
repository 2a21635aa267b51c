// Attaching cost to streamed chunks, as the relay does for every chunk, beside the yardstick of a bounded parse
// plus compact write of the same bytes. A content chunk should cost no more than a scan (well under a tenth of the
// yardstick); the closing usage chunk, which is parsed, priced from the catalogue and written, at most twice it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/empty_home.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "platform/env.hpp"
#include "usage/cost.hpp"

namespace {

using namespace corvane;

const std::string kContentChunk =
    R"({"id":"chatcmpl-9f3b2c7d1e","object":"chat.completion.chunk","created":1765700000,)"
    R"("model":"gpt-6-astra","choices":[{"index":0,"delta":{"content":"The quick brown fox jumps over the )"
    R"(lazy dog, and then explains why the usage of tokens matters."},"finish_reason":null}]})";

const std::string kUsageChunk =
    R"({"id":"chatcmpl-9f3b2c7d1e","object":"chat.completion.chunk","created":1765700000,)"
    R"("model":"gpt-6-astra","choices":[],"usage":{"prompt_tokens":12840,"completion_tokens":913,)"
    R"("total_tokens":13753,"prompt_tokens_details":{"cached_tokens":11264},"cache_read_tokens":11264,)"
    R"("cache_write_tokens":0,"uncached_input_tokens":1576,"completion_tokens_details":{"reasoning_tokens":320}}})";

using bench::use_empty_home;

void yardstick(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    auto parsed = json::json_from_str_bounded(data, json::STREAM_JSON_BUDGET);
    std::string out = json::to_json_string(*parsed);
    benchmark::DoNotOptimize(out);
  }
}

void add_cost(benchmark::State& state, const std::string& data) {
  use_empty_home();
  if (!usage::catalog_cost_for("openai", "gpt-6-astra")) state.SkipWithError("the catalogue has no price");
  for (auto _ : state) {
    std::string out = usage::add_cost_to_sse_data("openai", "gpt-6-astra", data);
    benchmark::DoNotOptimize(out);
  }
}

void BM_ContentChunk_ParseWrite(benchmark::State& state) { yardstick(state, kContentChunk); }
void BM_ContentChunk_AddCost(benchmark::State& state) { add_cost(state, kContentChunk); }
void BM_UsageChunk_ParseWrite(benchmark::State& state) { yardstick(state, kUsageChunk); }
void BM_UsageChunk_AddCost(benchmark::State& state) { add_cost(state, kUsageChunk); }

BENCHMARK(BM_ContentChunk_ParseWrite);
BENCHMARK(BM_ContentChunk_AddCost);
BENCHMARK(BM_UsageChunk_ParseWrite);
BENCHMARK(BM_UsageChunk_AddCost);

}  // namespace

BENCHMARK_MAIN();
