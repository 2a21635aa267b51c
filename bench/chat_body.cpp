// The Chat Completions request an OpenAI-compatible engine gets for a 20-message chat request of about 16 KiB with
// tools and a tool-call history, beside a plain JSON parse plus compact write of the same request text (the
// yardstick: at most 3x its time).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "empty_home.hpp"
#include "json/write.hpp"
#include "providers/openai_family.hpp"
#include "chat_request.hpp"

namespace {

using Json = nlohmann::json;

using corvane::bench::words;

Json chat_request(std::size_t target_bytes) {
  std::mt19937 rng(7);
  const Json tools = corvane::bench::chat_function_tools(rng);
  const Json messages = corvane::bench::chat_tool_conversation(rng, target_bytes);
  return {{"model", "vllm/qwen-x"}, {"messages", messages}, {"tools", tools},        {"tool_choice", "auto"},
          {"max_tokens", 1024},     {"temperature", 0.3},   {"stream", true}};
}

struct Sized {
  Json request;
  std::string text;
};

const Sized& sized() {
  static const Sized s = [] {
    Sized made{chat_request(17100), {}};
    made.text = made.request.dump();
    return made;
  }();
  return s;
}

void BM_ChatBody_ParseWrite(benchmark::State& state) {
  const Sized& s = sized();
  for (auto _ : state) {
    Json value = Json::parse(s.text);
    std::string out = corvane::json::to_json_string(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
  state.counters["request_bytes"] = static_cast<double>(s.text.size());
}
BENCHMARK(BM_ChatBody_ParseWrite);

void BM_ChatBody_CompatBuildRequest(benchmark::State& state) {
  corvane::bench::use_empty_home();
  const Sized& s = sized();
  const corvane::providers::OpenAiCompatProvider engine("vllm", "http://127.0.0.1:9/v1/", std::string("k-bench"),
                                                        corvane::model::WireFormat::openai_chat);
  for (auto _ : state) {
    auto built = engine.build_request("qwen-x", s.request);
    if (!built) {
      state.SkipWithError(built.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(built);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_ChatBody_CompatBuildRequest);

}  // namespace

BENCHMARK_MAIN();
