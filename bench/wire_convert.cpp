// Converting a Chat Completions request of about 100 KB (system and user turns with text and image parts, tool
// results, 20 tools, sampling settings and a cache policy; no assistant turn, so no receipt is read) into the
// canonical request, beside the yardstick of parsing and compactly writing the same bytes in the same run: the
// conversion should keep at least 50% of the yardstick's throughput. The same for a Gemini request of about 100 KB
// made of text parts, beside its own yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/empty_home.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "proxy/wire/request_conversion.hpp"
#include "receipts/receipts.hpp"
#include "receipts/store.hpp"
#include "responses_request.hpp"
#include "words.hpp"
#include "yardstick.hpp"

namespace {

using namespace corvane;

std::string request_text() {
  std::mt19937 rng(11);
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"role", "system"}, {"content", bench::words(rng, 2000)}});
  for (int turn = 0; corvane::json::json_text_length(messages) < 90 * 1024; ++turn) {
    messages.push_back(
        {{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", bench::words(rng, 700)}},
           {{"type", "image_url"},
            {"image_url", {{"url", "https://example.test/" + std::to_string(turn) + ".png"}}}}}}});
    messages.push_back(
        {{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(turn)}, {"content", bench::words(rng, 500)}});
  }
  nlohmann::json request{
      {"model", "openai/gpt-6-sol"},
      {"messages", std::move(messages)},
      {"tools", nlohmann::json::parse("[" + bench::responses_function_tools(20) + "]")},
      {"stream", true},
      {"temperature", 0.3},
      {"max_tokens", 4096},
      {"x-cache", {{"segments", {{{"upto_message", 0}, {"ttl", "1h"}}}}}},
  };
  // The generated tools are Responses declarations; a Chat client nests the function.
  for (auto& tool : request["tools"]) {
    nlohmann::json function = tool;
    function.erase("type");
    tool = {{"type", "function"}, {"function", std::move(function)}};
  }
  return corvane::json::to_json_string(request);
}

const std::string& request_bytes() {
  static const std::string text = request_text();
  return text;
}

void BM_WireConvert_ParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, request_bytes(), corvane::json::REQUEST_JSON_BUDGET);
}

void BM_WireConvert_NativeToCanonical(benchmark::State& state) {
  bench::use_empty_home();
  const std::string& text = request_bytes();
  auto request = corvane::json::json_from_str_bounded(text, corvane::json::REQUEST_JSON_BUDGET);
  if (!request) {
    state.SkipWithError("request does not parse");
    return;
  }
  const receipts::DefaultReceiptStore store = receipts::receipt_store_from_env();
  state.counters["request_bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    receipts::ReplayReadBudget budget = receipts::replay_read_budget(store);
    auto canonical = proxy::wire::native_to_canonical(*request, proxy::wire::NativeWire::Chat,
                                                      proxy::wire::ReplayLookup{*store.state, "scope", budget});
    if (!canonical) {
      state.SkipWithError(canonical.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(canonical);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// A system instruction and alternating user and model turns of text parts, with a few generation settings.
std::string gemini_request_text() {
  std::mt19937 rng(13);
  nlohmann::json contents = nlohmann::json::array();
  for (int turn = 0; corvane::json::json_text_length(contents) < 96 * 1024; ++turn) {
    contents.push_back({{"role", turn % 2 == 0 ? "user" : "model"},
                        {"parts", {{{"text", bench::words(rng, 600)}}, {{"text", bench::words(rng, 400)}}}}});
  }
  nlohmann::json request{
      {"model", "gemini-3-pro"},
      {"stream", true},
      {"systemInstruction", {{"parts", {{{"text", bench::words(rng, 2000)}}}}}},
      {"contents", std::move(contents)},
      {"generationConfig", {{"temperature", 0.3}, {"maxOutputTokens", 4096}, {"topP", 0.9}}},
  };
  return corvane::json::to_json_string(request);
}

const std::string& gemini_request_bytes() {
  static const std::string text = gemini_request_text();
  return text;
}

void BM_WireConvert_GeminiParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, gemini_request_bytes(), corvane::json::REQUEST_JSON_BUDGET);
}

void BM_WireConvert_GeminiToCanonical(benchmark::State& state) {
  bench::use_empty_home();
  const std::string& text = gemini_request_bytes();
  auto request = corvane::json::json_from_str_bounded(text, corvane::json::REQUEST_JSON_BUDGET);
  if (!request) {
    state.SkipWithError("request does not parse");
    return;
  }
  const receipts::DefaultReceiptStore store = receipts::receipt_store_from_env();
  state.counters["request_bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    receipts::ReplayReadBudget budget = receipts::replay_read_budget(store);
    auto canonical = proxy::wire::native_to_canonical(*request, proxy::wire::NativeWire::Gemini,
                                                      proxy::wire::ReplayLookup{*store.state, "scope", budget});
    if (!canonical) {
      state.SkipWithError(canonical.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(canonical);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_WireConvert_ParseWrite);
BENCHMARK(BM_WireConvert_NativeToCanonical);
BENCHMARK(BM_WireConvert_GeminiParseWrite);
BENCHMARK(BM_WireConvert_GeminiToCanonical);

}  // namespace

BENCHMARK_MAIN();
