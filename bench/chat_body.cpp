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
#include "words.hpp"

namespace {

using Json = nlohmann::json;

using corvane::bench::words;

Json chat_request(std::size_t target_bytes) {
  std::mt19937 rng(7);
  const std::size_t text = target_bytes / 20;
  Json tools = Json::array();
  for (int i = 0; i < 5; ++i) {
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", "tool_" + std::to_string(i)},
                       {"description", words(rng, 120)},
                       {"parameters",
                        {{"type", "object"},
                         {"properties", {{"city", {{"type", "string"}}}, {"days", {{"type", "integer"}}}}},
                         {"required", {"city"}}}}}}});
  }
  Json messages = Json::array({Json{{"role", "system"}, {"content", words(rng, text)}}});
  for (int turn = 0; messages.size() < 20; ++turn) {
    const std::string id = "call_client_" + std::to_string(turn);
    messages.push_back({{"role", "user"}, {"content", words(rng, text)}});
    messages.push_back({{"role", "assistant"},
                        {"content", nullptr},
                        {"tool_calls",
                         {{{"id", id},
                           {"type", "function"},
                           {"function", {{"name", "tool_" + std::to_string(turn % 5)},
                                         {"arguments", Json{{"city", "city " + std::to_string(turn)}}.dump()}}}}}}});
    messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", words(rng, text)}});
    messages.push_back({{"role", "assistant"}, {"content", words(rng, text)}});
  }
  messages.erase(messages.begin() + 20, messages.end());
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
