// The outbound reasoning filter on a request of about 100 KB whose 40 assistant messages carry reasoning blocks and
// signed tool calls, beside a bounded parse plus compact write of the same request text (the yardstick: at most 2x
// its time).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "json/bounded.hpp"
#include "reasoning/outbound.hpp"
#include "words.hpp"
#include "yardstick.hpp"

namespace {

using Json = nlohmann::json;
using corvane::model::ModelFamily;
using corvane::model::WireFormat;

// The filter reads the value; the yardstick parses the text, whose length also sets the filter's
// byte rate. Both must describe the same request.
struct Request {
  Json value;
  std::string text;
};

// The time and the account are the same for every origin, so origins differ only in the four
// arguments. The account equals the one in the Anthropic target below.
Json origin(std::string_view provider, std::string_view model, std::string_view family, std::string_view wire) {
  return {{"provider", provider}, {"model", model},  {"family", family}, {"wire", wire},
          {"received_at", "2026-03-01T12:00:00.125Z"}, {"account", "sha256:4f1c"}};
}

// Half the assistant turns come from the target's own upstream, a quarter from another family and a quarter from
// another dialect, so the filter keeps some blocks and drops others.
const Request& request() {
  static const Request built = [] {
    std::mt19937 rng(11);
    Json messages = Json::array();
    messages.push_back({{"role", "system"}, {"content", corvane::bench::words(rng, 800)}});
    for (int turn = 0; turn < 40; ++turn) {
      messages.push_back({{"role", "user"}, {"content", corvane::bench::words(rng, 450)}});
      Json from;
      // Of 40 turns, 20 take the first origin, 10 the second and 10 the last; turn 6, for example,
      // gives 6 % 4 = 2 and so the gpt origin. The last shares the claude family with the first
      // but has another provider, model and wire.
      switch (turn % 4) {
        case 0:
        case 1: from = origin("anthropic", "claude-opus-5", "claude", "anthropic-messages"); break;
        case 2: from = origin("openai", "gpt-6", "gpt", "openai-responses"); break;
        default: from = origin("vllm", "claude-distill", "claude", "openai-chat"); break;
      }
      Json reasoning = Json::array();
      reasoning.push_back({{"kind", "text"},
                           {"text", corvane::bench::words(rng, 400)},
                           {"signature", std::string(200, 'S')},
                           {"origin", from}});
      reasoning.push_back({{"kind", "redacted"}, {"data", std::string(160, 'R')}, {"origin", from}});
      const std::string id = "call_" + std::to_string(turn);
      // For turn 7 the arguments read {"query":"turn 7"}. The call carries two signatures: one
      // stored beside its origin, the other under extra_content with no origin of its own.
      Json call{{"id", id},
                {"type", "function"},
                {"function", {{"name", "lookup"}, {"arguments", R"({"query":"turn )" + std::to_string(turn) + "\"}"}}},
                {"thought_signature", {{"data", std::string(120, 'T')}, {"origin", from}}},
                {"extra_content", {{"google", {{"thought_signature", std::string(120, 'G')}}}}}};
      // The calls are wrapped with Json::array because a brace list around a single Json may be
      // taken as a copy of it instead of a one-element array.
      messages.push_back({{"role", "assistant"},
                          {"content", {{{"type", "thinking"}, {"thinking", "t"}}, {{"type", "text"}, {"text", "ok"}}}},
                          {"reasoning", reasoning},
                          {"tool_calls", Json::array({call})}});
      messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", corvane::bench::words(rng, 350)}});
    }
    Request r;
    // Index 0 is the system prompt, so entries 1 and 2 are the first user and the first assistant
    // message. The request thus holds one message with reasoning a second time, inside the
    // controls.
    r.value = {{"model", "anthropic/claude-opus-5"},
               {"messages", messages},
               {"x-responses-controls", {{"input", Json::array({messages[1], messages[2]})}}},
               {"stream", true}};
    r.text = r.value.dump();
    return r;
  }();
  return built;
}

void BM_Outbound_ParseWrite(benchmark::State& state) {
  corvane::bench::parse_write_yardstick(state, request().text, corvane::json::REQUEST_JSON_BUDGET);
}

// The request is fetched before the loop, so building it is not timed. It is const, so every pass
// filters the same unfiltered input.
void run(benchmark::State& state, const corvane::gateway::ReplayScope& target) {
  const Request& r = request();
  for (auto _ : state) {
    auto out = corvane::reasoning::prepare_outbound_reasoning(r.value, target);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.text.size()));
}

// This target agrees with the first origin in provider, model, family, wire and account, which
// covers turns 0, 1, 4, 5 and so on.
void BM_Outbound_Anthropic(benchmark::State& state) {
  run(state, {"anthropic", "claude-opus-5", WireFormat::anthropic_messages, ModelFamily::claude, "sha256:4f1c"});
}

// Here the last origin is the one that agrees, a quarter of the turns, and the target names no
// account.
void BM_Outbound_Chat(benchmark::State& state) {
  run(state, {"vllm", "claude-distill", WireFormat::openai_chat, ModelFamily::claude, std::nullopt});
}

BENCHMARK(BM_Outbound_ParseWrite);
BENCHMARK(BM_Outbound_Anthropic);
BENCHMARK(BM_Outbound_Chat);

}  // namespace

BENCHMARK_MAIN();
