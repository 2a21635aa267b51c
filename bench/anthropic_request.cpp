// The Anthropic Messages request built from a chat request of about 100 KB (20 messages, 5 tools, assistant turns
// carrying signed reasoning blocks), beside a bounded parse plus compact write of the same request text (the
// yardstick: at most 3x its time).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "providers/anthropic_request.hpp"
#include "chat_request.hpp"
#include "words.hpp"
#include "yardstick.hpp"

namespace {

using Json = nlohmann::json;
using corvane::bench::words;

const corvane::providers::AnthropicProvider& bench_provider() {
  static const corvane::providers::AnthropicProvider provider("sk-ant-bench", "http://127.0.0.1:9/v1");
  return provider;
}

constexpr const char* kBenchModel = "claude-opus-4-8";

struct Request {
  Json value;
  std::string text;
};

// A system prompt, then user, assistant-with-reasoning-and-call, tool result and assistant text turns: 20 messages,
// the last a tool result.
const Request& request() {
  static const Request built = [] {
    std::mt19937 rng(5);
    const std::size_t text = 6000;
    const auto scope = bench_provider().scope_for_model(kBenchModel);
    const Json origin{{"provider", "anthropic"},
                      {"model", kBenchModel},
                      {"family", "claude"},
                      {"wire", "anthropic-messages"},
                      {"received_at", "2026-03-01T12:00:00.125Z"},
                      {"account", scope.account.value_or("")}};
    Json tools = corvane::bench::chat_function_tools(rng);
    Json messages = Json::array({Json{{"role", "system"}, {"content", words(rng, text)}}});
    for (int turn = 0; messages.size() < 20; ++turn) {
      const std::string id = "toolu_bench_" + std::to_string(turn);
      messages.push_back({{"role", "user"}, {"content", words(rng, text)}});
      Json reasoning = Json::array();
      reasoning.push_back({{"kind", "text"},
                           {"text", words(rng, 1500)},
                           {"signature", std::string(300, 'S')},
                           {"origin", origin}});
      messages.push_back({{"role", "assistant"},
                          {"content", nullptr},
                          {"reasoning", reasoning},
                          {"tool_calls",
                           {{{"id", id},
                             {"type", "function"},
                             {"function", {{"name", "tool_" + std::to_string(turn % 5)},
                                           {"arguments", Json{{"city", "city " + std::to_string(turn)}}.dump()}}}}}}});
      messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", words(rng, text)}});
      messages.push_back({{"role", "assistant"}, {"content", words(rng, text)}});
    }
    messages.erase(messages.begin() + 20, messages.end());
    Request r;
    r.value = {{"model", std::string("anthropic/") + kBenchModel},
               {"messages", messages},
               {"tools", tools},
               {"tool_choice", "auto"},
               {"max_tokens", 16000},
               {"reasoning_effort", "medium"},
               {"stream", true}};
    r.text = r.value.dump();
    return r;
  }();
  return built;
}

void BM_AnthropicRequest_ParseWrite(benchmark::State& state) {
  corvane::bench::parse_write_yardstick(state, request().text, corvane::json::REQUEST_JSON_BUDGET);
  state.counters["request_bytes"] = static_cast<double>(request().text.size());
}

void BM_AnthropicBuildRequest(benchmark::State& state) {
  const Request& r = request();
  for (auto _ : state) {
    auto built = corvane::providers::anthropic_build_request(bench_provider(), kBenchModel, r.value);
    if (!built) {
      state.SkipWithError(built.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(built);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.text.size()));
}

BENCHMARK(BM_AnthropicRequest_ParseWrite);
BENCHMARK(BM_AnthropicBuildRequest);

}  // namespace

BENCHMARK_MAIN();
