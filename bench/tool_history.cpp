// Tool history preparation and the read-back of the built body on a 200-message history with 50 calls and their
// results (about 100 KB), beside a bounded parse plus compact write of the same request text (the yardstick: at
// most 2x its time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "gateway/replay_scope.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "providers/chat_body.hpp"
#include "streaming/toolcall/history_preparation.hpp"
#include "streaming/toolcall/native_history.hpp"
#include "streaming/toolcall/owned_calls.hpp"
#include "words.hpp"

namespace {

using Json = nlohmann::json;
namespace toolcall = corvane::streaming::toolcall;
namespace cj = corvane::json;
using corvane::model::WireFormat;

using corvane::bench::words;

struct History {
  Json request;
  std::string text;
};

// Half the calls come back with their owned id and the identity of the chat upstream that issued them, half with
// the client's own ids.
const History& history() {
  static const History built = [] {
    std::mt19937 rng(7);
    Json messages = Json::array();
    messages.push_back({{"role", "system"}, {"content", words(rng, 600)}});
    for (int turn = 0; turn < 50; ++turn) {
      messages.push_back({{"role", "user"}, {"content", words(rng, 480)}});
      std::string id;
      Json call = {{"type", "function"},
                   {"function",
                    {{"name", "get_weather_" + std::to_string(turn % 5)},
                     {"arguments", Json{{"city", "city " + std::to_string(turn)}, {"days", turn % 7 + 1},
                                        {"units", "metric"}, {"fields", {"temperature", "wind"}}}
                                       .dump()}}}};
      if (turn % 2 == 0) {
        id = toolcall::new_owned_call_id().value();
        call["wire_ids"] = Json::array({Json{{"provider", "vllm"},
                                             {"wire", "openai-chat"},
                                             {"scope", "8c2d81c4-4a0e-4f6b-9a43-0b3c6a2f1e7d/choice:0"},
                                             {"part_id", "0"},
                                             {"id", "call_up_" + std::to_string(turn)}}});
        call["index"] = 0;
      } else {
        id = "client_call_" + std::to_string(turn);
      }
      call["id"] = id;
      messages.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}});
      messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", words(rng, 640)}});
      messages.push_back({{"role", "assistant"}, {"content", words(rng, 440)}});
    }
    messages.erase(messages.begin() + 1);  // 200 messages in all, the system prompt before the first call
    History h;
    h.request = {{"model", "vllm/qwen"}, {"messages", messages}, {"stream", false}};
    h.text = h.request.dump();
    return h;
  }();
  return built;
}

void BM_HistoryParseWrite(benchmark::State& state) {
  const History& h = history();
  for (auto _ : state) {
    auto value = cj::json_from_str_bounded(h.text, cj::REQUEST_JSON_BUDGET);
    if (!value) state.SkipWithError("parse failed");
    std::string out = cj::to_json_string(*value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.text.size()));
}
BENCHMARK(BM_HistoryParseWrite);

// The copy an adapter makes of the request it is handed counts: build_request borrows, preparation takes over. Both
// targets speak the chat wire, whose table's row the hosted-tool items go by.
void prepare_and_read(benchmark::State& state, const corvane::gateway::ReplayScope& target) {
  const History& h = history();
  for (auto _ : state) {
    Json copy = h.request;
    const corvane::model::FateRow& items = corvane::providers::kChatWireContent.hosted_item;
    auto prepared = toolcall::prepare_tool_history(std::move(copy), target, items);
    if (!prepared) {
      state.SkipWithError(prepared.error().display().c_str());
      break;
    }
    auto read = toolcall::read_native_tool_history(*prepared, target);
    if (!read) {
      state.SkipWithError(read.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(prepared);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.text.size()));
}

void BM_PrepareAndReadSameUpstream(benchmark::State& state) {
  prepare_and_read(state, corvane::gateway::ReplayScope{"vllm", "qwen", WireFormat::openai_chat, {}, {}});
}
BENCHMARK(BM_PrepareAndReadSameUpstream);

void BM_PrepareAndReadOtherUpstream(benchmark::State& state) {
  prepare_and_read(state, corvane::gateway::ReplayScope{"openai", "gpt-x", WireFormat::openai_chat, {}, {}});
}
BENCHMARK(BM_PrepareAndReadOtherUpstream);

}  // namespace

BENCHMARK_MAIN();
