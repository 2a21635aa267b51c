// The OpenAI and the xAI Responses requests built from a 20-message chat request with 5 tools, at about 16 KiB
// and 100 KB, beside a plain JSON parse plus compact write of the same request text (the yardstick: at most 3x its time).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "gateway/replay_scope.hpp"
#include "json/write.hpp"
#include "providers/openai_request.hpp"
#include "providers/xai.hpp"
#include "schema/budget.hpp"
#include "chat_request.hpp"

namespace {

using Json = nlohmann::json;

using corvane::bench::words;

// A system prompt, then user, assistant-with-call, tool result and assistant text turns: 20 messages in all.
Json chat_request(std::size_t target_bytes) {
  // The generator starts from the same seed on every call, so both sizes begin in the same state.
  // The two helpers share it, so swapping these calls would change the state each one starts from.
  std::mt19937 rng(3);
  const Json tools = corvane::bench::chat_function_tools(rng);
  const Json messages = corvane::bench::chat_tool_conversation(rng, target_bytes);
  return {{"model", "openai/gpt-x"},
          {"messages", messages},
          {"tools", tools},
          {"tool_choice", "auto"},
          {"max_tokens", 1024},
          {"reasoning_effort", "medium"},
          {"stream", true}};
}

struct Sized {
  Json request;
  std::string text;
};

// Both requests are built on the first call, whichever size is asked for, and live until the
// program ends, so the returned reference stays valid. The argument only picks one: 16384 is below
// 50000 and gives the small request, 100000 gives the large one.
const Sized& sized(std::size_t bytes) {
  static const Sized small = [] {
    // 17100 is the target handed to the builder, not the benchmark's argument; the length really
    // reached is that of the dumped text.
    Sized s{chat_request(17100), {}};
    s.text = s.request.dump();
    return s;
  }();
  static const Sized large = [] {
    Sized s{chat_request(128000), {}};
    s.text = s.request.dump();
    return s;
  }();
  return bytes < 50000 ? small : large;
}

void BM_ParseWrite(benchmark::State& state) {
  const Sized& s = sized(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Json value = Json::parse(s.text);
    std::string out = corvane::json::to_json_string(value);
    benchmark::DoNotOptimize(out);
  }
  // All three benchmarks count the length of this same text, even where the request is read as a
  // value, so their byte rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
  state.counters["request_bytes"] = static_cast<double>(s.text.size());
}
BENCHMARK(BM_ParseWrite)->Arg(16384)->Arg(100000);

void BM_OpenAiBuildRequest(benchmark::State& state) {
  const Sized& s = sized(static_cast<std::size_t>(state.range(0)));
  const corvane::gateway::ReplayScope scope{"openai", "gpt-x", corvane::model::WireFormat::openai_responses, {}, {}};
  for (auto _ : state) {
    // A new budget for each build, so nothing one pass leaves in it can reach the next.
    corvane::schema::RequestSchemaBudget budget;
    auto built = corvane::providers::openai_build_request("sk-bench", "http://127.0.0.1:9/v1", "gpt-x", s.request,
                                                          scope, budget);
    // SkipWithError marks the run as failed but does not leave a range-for loop, hence the break.
    if (!built) {
      state.SkipWithError(built.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(built);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_OpenAiBuildRequest)->Arg(16384)->Arg(100000);

void BM_XaiBuildRequest(benchmark::State& state) {
  const Sized& s = sized(static_cast<std::size_t>(state.range(0)));
  const corvane::providers::XaiProvider provider("xk-bench", "http://127.0.0.1:9/v1");
  for (auto _ : state) {
    auto built = corvane::providers::xai_build_request(provider, "grok-x", s.request);
    if (!built) {
      state.SkipWithError(built.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(built);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_XaiBuildRequest)->Arg(16384)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
