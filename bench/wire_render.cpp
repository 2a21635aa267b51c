// A whole Chat answer of about 4 KiB of text, without calls or reasoning (so no receipt is issued): rendering the
// client's body and writing it, beside the yardstick of a bounded parse plus compact write of the same answer
// text. The rendering should reach at least half the yardstick's throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "proxy/wire/response.hpp"
#include "receipts/store.hpp"
#include "yardstick.hpp"

namespace {

using namespace corvane;

std::int64_t bench_clock() { return 1700000000; }

nlohmann::json make_chat_answer() {
  std::string text;
  while (text.size() < 4000) text += "The quick brown fox \"jumps\" over the lazy dog.\n";
  return nlohmann::json{
      {"id", "chatcmpl-0123456789abcdef"},
      {"model", "gpt-x"},
      {"provider", "openai"},
      {"finish_reason", "stop"},
      {"latency_ms", 812},
      {"message", {{"role", "assistant"}, {"content", text}}},
      {"usage",
       {{"input_tokens", 1500}, {"uncached_input_tokens", 1200}, {"cache_read_tokens", 300},
        {"cache_write_tokens", 0}, {"output_tokens", 900}, {"total_tokens", 2400}, {"reasoning_tokens", 0},
        {"cost_usd", 0.0123}, {"cost_source", "catalog"}}},
      {"x-corvane-served-model", "gpt-x-2025"}};
}

const nlohmann::json& chat_answer() {
  static const nlohmann::json value = make_chat_answer();
  return value;
}

const std::string& chat_answer_text() {
  static const std::string text = corvane::json::to_json_string(chat_answer());
  return text;
}

void BM_WireRender_ChatAnswer(benchmark::State& state) {
  const receipts::DefaultReceiptStore store;  // never touched: nothing here needs a receipt
  for (auto _ : state) {
    nlohmann::json answer = chat_answer();
    auto body = proxy::wire::render_native_response(std::move(answer), proxy::wire::NativeWire::Chat, store,
                                                    "scope", bench_clock);
    if (!body) {
      state.SkipWithError("render failed");
      break;
    }
    std::string out = corvane::json::to_json_string(*body);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chat_answer_text().size()));
}

void BM_WireRender_Yardstick_ParseAndWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, chat_answer_text(), corvane::json::UPSTREAM_JSON_BUDGET);
}

BENCHMARK(BM_WireRender_Yardstick_ParseAndWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WireRender_ChatAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
