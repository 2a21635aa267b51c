#pragma once
// Stream benchmarks over many small upstream payloads: making them, the parse-and-write yardstick over them, and a
// loop that runs a provider's per-payload parse.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "words.hpp"

namespace corvane::bench {

// `count` payloads; payload i is `make(i, text)` with `text` a JSON string of a few words and a trailing space.
template <class Make>
std::vector<std::string> word_payloads(unsigned seed, std::size_t count, Make make) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> length(3, 24);
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    json::append_json_string(text, words(rng, length(rng)) + " ");
    out.push_back(make(i, text));
  }
  return out;
}

// The yardstick: one bounded parse and one compact write of every payload per iteration.
inline void parse_write_each(benchmark::State& state, const std::vector<std::string>& payloads) {
  for (auto _ : state) {
    for (const std::string& data : payloads) {
      auto parsed = json::json_from_str_bounded(data, json::STREAM_JSON_BUDGET);
      std::string out = json::to_json_string(*parsed);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(payloads.size()));
}

// `parse(data)` over every payload per iteration; a payload that gives no chunk stops the benchmark.
template <class Parse>
void parse_each(benchmark::State& state, const std::vector<std::string>& payloads, Parse parse) {
  for (auto _ : state) {
    for (const std::string& data : payloads) {
      auto chunk = parse(data);
      if (!chunk || !chunk->has_value()) {
        state.SkipWithError("a payload gave no chunk");
        return;
      }
      benchmark::DoNotOptimize(chunk);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(payloads.size()));
}

// Upstream "response.output_text.delta" events as the Responses wire streams them.
inline std::vector<std::string> output_text_deltas(unsigned seed, std::size_t count) {
  return word_payloads(seed, count, [](std::size_t i, const std::string& text) {
    return R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(i + 4) +
           R"(,"item_id":"msg_68c1f0e2a9d48190b7c35e1f0a6d2c4b","output_index":1,"content_index":0,"delta":)" + text +
           R"(,"logprobs":[],"obfuscation":"k3Rz"})";
  });
}

}  // namespace corvane::bench
