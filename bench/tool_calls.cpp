// Tool-call projection of a whole 20-call answer and validation of a 200-message history, each beside a bounded
// parse plus compact write of the same JSON text (the yardstick: at most 1.5x its time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "streaming/retention.hpp"
#include "streaming/toolcall/history_validation.hpp"
#include "streaming/toolcall/projection.hpp"

namespace {

using Json = nlohmann::json;
namespace toolcall = corvane::streaming::toolcall;
namespace cj = corvane::json;

// Times the projection of tool calls and the validation of a tool history against parse-and-write
// runs over the same JSON. answer() and history() each build their input once from a fixed seed
// and keep it both as a value and as text: the functions under test take the value, the yardstick
// takes the text. Both benchmarks of a pair count the bytes of that text, so their rates compare
// directly. Projection alters its input, so it works on copies and keeps its own time.
std::string upstream_id(std::mt19937& rng) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The bounds are inclusive and sizeof counts the terminating NUL: 62 characters give a sizeof of
  // 63, so the highest index is 61, the character 9.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
  std::string id = "call_";
  for (int i = 0; i < 24; ++i) id += kChars[pick(rng)];
  return id;
}

// Returns the object as text, since a chat tool call carries its arguments as a JSON string;
// dumping the enclosing message then escapes its quotes. Braced lists evaluate left to right, so
// lat takes its draw from rng before lon.
std::string arguments(std::mt19937& rng, int i) {
  std::uniform_real_distribution<double> real(-90, 90);
  return Json{{"city", "Zürich " + std::to_string(i)},
              {"days", i % 14 + 1},
              {"lat", real(rng)},
              {"lon", real(rng)},
              {"units", i % 2 == 0 ? "metric" : "imperial"},
              {"fields", {"temperature", "humidity", "wind"}}}
      .dump();
}

// The two values differ only in the finish reason. canonical_text is the dump of canonical, so the
// yardstick parses the same answer that projection is given to change.
struct Answer {
  Json upstream;   // as the chat upstream sent it
  Json canonical;  // what the adapter built from it
  std::string canonical_text;
};

const Answer& answer() {
  static const Answer built = [] {
    std::mt19937 rng(11);
    Json calls = Json::array();
    for (int i = 0; i < 20; ++i) {
      calls.push_back(
          {{"id", upstream_id(rng)},
           {"type", "function"},
           {"function", {{"name", "get_weather_" + std::to_string(i % 4)}, {"arguments", arguments(rng, i)}}}});
    }
    Json message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
    Json usage = {{"prompt_tokens", 812}, {"completion_tokens", 640}, {"total_tokens", 1452}};
    Answer a;
    // The extra braces round the choice make choices an array holding one object, which the
    // choices[0] lookup below relies on.
    a.upstream = {{"id", "chatcmpl-1"},
                  {"object", "chat.completion"},
                  {"created", 1765700000},
                  {"model", "gpt-4o"},
                  {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}},
                  {"usage", usage}};
    // A whole copy, so canonical starts with the same calls, ids and arguments as upstream, in the
    // same order.
    a.canonical = a.upstream;
    a.canonical["choices"][0]["finish_reason"] = "stop";
    // Dumped after the finish reason is changed; done earlier, text and value would be different
    // answers.
    a.canonical_text = a.canonical.dump();
    return a;
  }();
  return built;
}

struct History {
  Json request;
  std::string text;
};

const History& history() {
  static const History built = [] {
    std::mt19937 rng(5);
    Json messages = Json::array();
    messages.push_back({{"role", "system"}, {"content", "You answer weather questions with the tools you have."}});
    // Each turn adds three messages, so the loop overshoots: 66 turns give 1 + 3 * 66 = 199, and
    // one more makes 202.
    for (int turn = 0; messages.size() < 200; ++turn) {
      messages.push_back({{"role", "user"}, {"content", "And the weather in city " + std::to_string(turn) + "?"}});
      // The tool message below repeats this id, which is what ties the result to its call.
      const std::string id = upstream_id(rng);
      messages.push_back({{"role", "assistant"},
                          {"content", nullptr},
                          {"tool_calls",
                           {{{"id", id},
                             {"type", "function"},
                             {"function", {{"name", "get_weather"}, {"arguments", arguments(rng, turn)}}}}}}});
      messages.push_back(
          {{"role", "tool"},
           {"tool_call_id", id},
           {"content", Json{{"temperature", turn % 30}, {"summary", "clear skies, light wind"}}.dump()}});
    }
    while (messages.size() > 200) messages.erase(messages.end() - 1);
    // Cutting 202 to 200 removes the last tool result and its assistant call, so the history ends
    // on a user message and this test is false. It matters if the count changes: with 201 only the
    // result would go, leaving a call without its answer.
    if (messages.back()["role"] == "assistant") messages.erase(messages.end() - 1);
    History h;
    h.request = {{"model", "openai/gpt-4o"}, {"messages", messages}, {"stream", false}};
    h.text = h.request.dump();
    return h;
  }();
  return built;
}

// The loop behind both yardsticks. Parsing and writing are both timed, and the rate counts the
// bytes read, not those written.
void parse_and_write(benchmark::State& state, const std::string& text, const cj::JsonBudget& budget) {
  for (auto _ : state) {
    auto value = cj::json_from_str_bounded(text, budget);
    if (!value) state.SkipWithError("parse failed");
    std::string out = cj::to_json_string(*value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_AnswerParseWrite(benchmark::State& state) {
  parse_and_write(state, answer().canonical_text, cj::UPSTREAM_JSON_BUDGET);
}
BENCHMARK(BM_AnswerParseWrite);

// Projection changes the answer in place: each run works on a fresh copy, made outside the measured time.
void BM_ProjectAnswer(benchmark::State& state) {
  const Answer& a = answer();
  const auto serving = corvane::gateway::ReplayScope{"openai", "gpt-4o", corvane::model::WireFormat::openai_chat,
                                                     std::nullopt, std::nullopt};
  for (auto _ : state) {
    Json canonical = a.canonical;
    // Made anew for each run, like the copy, so that no run starts with a budget an earlier one
    // has drawn on.
    auto budget = corvane::streaming::chunk_metadata_budget(false);
    // The clock covers the projection call alone: the copy and the budget are made before it
    // starts and destroyed after it stops.
    const auto start = std::chrono::steady_clock::now();
    const auto projected = toolcall::project_upstream_tool_calls(serving, a.upstream, canonical, budget);
    const auto stop = std::chrono::steady_clock::now();
    if (!projected) state.SkipWithError("projection failed");
    // Under UseManualTime the library takes this value as the iteration's time, so each pass has
    // to set it; the byte rate follows from it too.
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.canonical_text.size()));
}
BENCHMARK(BM_ProjectAnswer)->UseManualTime();

void BM_HistoryParseWrite(benchmark::State& state) { parse_and_write(state, history().text, cj::REQUEST_JSON_BUDGET); }
BENCHMARK(BM_HistoryParseWrite);

// The request is const and shared by all iterations, so no copy is needed and the library's own
// timing will do. The value is already parsed, which keeps parsing out of the measurement.
void BM_ValidateHistory(benchmark::State& state) {
  const History& h = history();
  for (auto _ : state) {
    auto ok = toolcall::validate_request_tool_history(h.request, corvane::model::WireFormat::openai_chat);
    if (!ok) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * h.text.size()));
}
BENCHMARK(BM_ValidateHistory);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
