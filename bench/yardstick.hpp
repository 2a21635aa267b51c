#pragma once
// The yardstick most benchmarks here are measured against: a bounded parse of the same text and a compact write back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "json/bounded.hpp"
#include "json/write.hpp"

namespace corvane::bench {

// One bounded parse and compact write of `text` per iteration; the bytes processed are the text's.
inline void parse_write_yardstick(benchmark::State& state, const std::string& text, json::JsonBudget budget) {
  for (auto _ : state) {
    auto parsed = json::json_from_str_bounded(text, budget);
    if (!parsed) {
      state.SkipWithError("the yardstick text does not parse");
      break;
    }
    std::string out = json::to_json_string(*parsed);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace corvane::bench
