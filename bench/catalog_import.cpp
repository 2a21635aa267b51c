// Importing the carried public-catalogue snapshot, and a whole carried-catalogue build, as every snapshot rebuild does.
#include <benchmark/benchmark.h>

#include "catalog/carried.hpp"
#include "catalog/import.hpp"
#include "catalog/lookup.hpp"

namespace {

using namespace corvane::catalog;

void BM_ImportCarriedSnapshot(benchmark::State& state) {
  auto text = carried_catalog_json();
  for (auto _ : state) {
    auto records = import_catalog_json(text, std::nullopt);
    if (!records) state.SkipWithError("carried snapshot does not import");
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ImportCarriedSnapshot)->Unit(benchmark::kMicrosecond);

void BM_BuildCarriedCatalog(benchmark::State& state) {
  for (auto _ : state) {
    auto catalog = carried_catalog();
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_BuildCarriedCatalog)->Unit(benchmark::kMicrosecond);

void BM_ResolveThroughIndexAndVariant(benchmark::State& state) {
  auto catalog = carried_catalog();
  const char* names[] = {"openai/gpt-6-sol", "claude-sonnet-5.5", "gemini/gemini-3.8-flash",
                         "openrouter/x-ai/grok-4.7:free", "no/such-model"};
  for (auto _ : state) {
    for (const char* name : names) benchmark::DoNotOptimize(snapshot_resolve(catalog, name));
  }
}
BENCHMARK(BM_ResolveThroughIndexAndVariant);

}  // namespace

BENCHMARK_MAIN();
