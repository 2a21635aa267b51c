// The ChatGPT backend request built from a chat request of about 16 KiB (20 messages, 5 tools), beside the OpenAI
// Responses request built from the same request (the yardstick: at most 1.5x its time). The schema memo is warmed
// by one build of each before the timed loops, as it is in a running gateway.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "model/tokens.hpp"
#include "providers/chatgpt/provider.hpp"
#include "providers/openai_request.hpp"
#include "schema/budget.hpp"
#include "chat_request.hpp"

namespace {

using Json = nlohmann::json;

constexpr const char* kChatgptBenchModel = "gpt-6-sol";

struct ChatgptBenchRequest {
  Json value;
  std::string text;
};

const ChatgptBenchRequest& chatgpt_bench_request() {
  static const ChatgptBenchRequest built = [] {
    std::mt19937 rng(11);
    ChatgptBenchRequest r;
    r.value = {{"model", std::string("chatgpt/") + kChatgptBenchModel},
               {"messages", corvane::bench::chat_tool_conversation(rng, 17650)},
               {"tools", corvane::bench::chat_function_tools(rng)},
               {"tool_choice", "auto"},
               {"reasoning_effort", "medium"},
               {"stream", true}};
    r.text = r.value.dump();
    return r;
  }();
  return built;
}

// Never reads its token file: the builder is given the tokens.
const corvane::providers::chatgpt::ChatgptProvider& chatgpt_bench_provider() {
  static const corvane::providers::chatgpt::ChatgptProvider provider(
      corvane::providers::chatgpt::ChatgptAuth{"/nonexistent/auth.json", std::nullopt, std::nullopt, {}},
      "codex_cli_rs", "codex_cli_rs/0.26.0 (linux; x86_64) corvane", "http://127.0.0.1:9/backend-api/codex");
  return provider;
}

corvane::model::Tokens chatgpt_bench_tokens() {
  corvane::model::Tokens tokens;
  tokens.access_token = std::string(900, 'a');
  tokens.account_id = "acct-bench";
  tokens.expires_at = 4102444800;
  return tokens;
}

bool chatgpt_build_once(benchmark::State& state) {
  auto built = corvane::providers::chatgpt::build_chatgpt_request(chatgpt_bench_provider(), kChatgptBenchModel,
                                                                  chatgpt_bench_request().value, chatgpt_bench_tokens());
  if (!built) {
    state.SkipWithError(built.error().display().c_str());
    return false;
  }
  benchmark::DoNotOptimize(built);
  return true;
}

void BM_OpenAiBuildRequest_Yardstick(benchmark::State& state) {
  const ChatgptBenchRequest& r = chatgpt_bench_request();
  const auto scope = corvane::gateway::with_account_key(
      corvane::gateway::replay_scope("openai", kChatgptBenchModel, corvane::model::WireFormat::openai_responses),
      "http://127.0.0.1:9/v1", "sk-bench");
  const auto build = [&] {
    corvane::schema::RequestSchemaBudget budget;
    return corvane::providers::openai_build_request("sk-bench", "http://127.0.0.1:9/v1", kChatgptBenchModel, r.value,
                                                    scope, budget);
  };
  if (!build()) {
    state.SkipWithError("the yardstick request does not build");
    return;
  }
  for (auto _ : state) {
    auto built = build();
    if (!built) {
      state.SkipWithError(built.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(built);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.text.size()));
  state.counters["request_bytes"] = static_cast<double>(r.text.size());
}

void BM_ChatgptBuildRequest(benchmark::State& state) {
  if (!chatgpt_build_once(state)) return;
  for (auto _ : state) {
    if (!chatgpt_build_once(state)) break;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chatgpt_bench_request().text.size()));
  state.counters["request_bytes"] = static_cast<double>(chatgpt_bench_request().text.size());
}

BENCHMARK(BM_OpenAiBuildRequest_Yardstick);
BENCHMARK(BM_ChatgptBuildRequest);

}  // namespace

BENCHMARK_MAIN();
