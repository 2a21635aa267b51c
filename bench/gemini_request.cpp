// The Gemini generateContent request built from a chat request of about 100 KB (20 messages with tool calls and
// results, 5 tools), beside a bounded parse plus compact write of the same request text (the yardstick: at most 3x
// its time).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "providers/gemini_request.hpp"
#include "chat_request.hpp"
#include "yardstick.hpp"

namespace {

using Json = nlohmann::json;

// A function-local static, so the provider is constructed on the first call and each later
// iteration gets the same object.
const corvane::providers::GeminiProvider& bench_provider() {
  static const corvane::providers::GeminiProvider provider("gemini-bench-key", "http://127.0.0.1:9/v1beta");
  return provider;
}

// The builder gets this bare name as its own argument, while the request's "model" member carries
// it behind a "gemini/" prefix.
constexpr const char* kGeminiBenchModel = "gemini-2.5-flash";

// One request in two forms that must stay equal: `value` goes to the builder, `text` to the
// yardstick and the byte counts.
struct Request {
  Json value;
  std::string text;
};

const Request& request() {
  static const Request built = [] {
    // The fixed seed keeps the request the same from run to run. Both helpers take this one
    // generator in turn, so swapping the two calls changes the contents.
    std::mt19937 rng(7);
    const Json tools = corvane::bench::chat_function_tools(rng);
    const Json messages = corvane::bench::chat_tool_conversation(rng, 128000);
    Request r;
    r.value = {{"model", std::string("gemini/") + kGeminiBenchModel},
               {"messages", messages},
               {"tools", tools},
               {"tool_choice", "auto"},
               {"max_tokens", 4096},
               {"temperature", 0.7},
               {"reasoning_effort", "medium"},
               {"stream", true}};
    r.text = r.value.dump();
    return r;
  }();
  return built;
}

void BM_GeminiRequest_ParseWrite(benchmark::State& state) {
  corvane::bench::parse_write_yardstick(state, request().text, corvane::json::REQUEST_JSON_BUDGET);
  state.counters["request_bytes"] = static_cast<double>(request().text.size());
}

void BM_GeminiBuildRequest(benchmark::State& state) {
  // Fetched before the loop, so making the request is not timed.
  const Request& r = request();
  for (auto _ : state) {
    auto built = corvane::providers::gemini_build_request(bench_provider(), kGeminiBenchModel, r.value);
    if (!built) {
      state.SkipWithError(built.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(built);
  }
  // Counts the bytes of the chat request text, not of the built Gemini request.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.text.size()));
}

BENCHMARK(BM_GeminiRequest_ParseWrite);
BENCHMARK(BM_GeminiBuildRequest);

}  // namespace

BENCHMARK_MAIN();
