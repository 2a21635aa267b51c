// Reading and writing a realistic 100 KB chat request: our bounded reader and writer beside nlohmann's own
// parse() and dump() on the same text.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "json/dispose.hpp"
#include "json/tokenizer.hpp"
#include "json/write.hpp"

namespace {

using nlohmann::json;
using namespace corvane::json;

// Joins 8 to 40 words picked at random. The list mixes plain ASCII, multibyte UTF-8 and characters
// JSON must escape (quote, tab, newline, backslash), so string reading and writing leave the
// plain-ASCII path often. Whole words are picked, so no UTF-8 sequence is cut and dump() accepts
// the text.
std::string sentence(std::mt19937& rng) {
  static const char* words[] = {"the",       "model",  "should",   "answer",   "quickly", "with",    "a",
                                "tool",      "call",   "when",     "needed",   "für",     "größe",   "café",
                                "日本語",    "テキスト", "emoji 😀", "\"quoted\"", "tab\there", "line\nbreak",
                                "path\\to", "numbers", "1234",     "résumé",   "naïve",   "Привет",  "мир"};
  // Both bounds are inclusive, hence the minus one: 27 words give indexes 0 to 26.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::uniform_int_distribution<int> len(8, 40);
  std::string out;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += words[pick(rng)];
  }
  return out;
}

// A conversation with system, user, assistant and tool turns, tool calls with JSON arguments, tools with schemas,
// sampling numbers and our own extension members, grown to about `target` bytes.
std::string make_chat_request(std::size_t target) {
  // The fixed seed makes the text repeatable. Every sentence and number draws from this generator
  // in sequence, so a draw added anywhere changes all that follows it.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> real(0, 1000);
  json tools = json::array();
  for (int i = 0; i < 4; ++i) {
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", "tool_" + std::to_string(i)},
                       {"description", sentence(rng)},
                       {"parameters",
                        {{"type", "object"},
                         {"properties",
                          {{"city", {{"type", "string"}, {"description", sentence(rng)}}},
                           {"days", {{"type", "integer"}, {"minimum", 1}, {"maximum", 14}}},
                           {"units", {{"type", "string"}, {"enum", {"metric", "imperial"}}}}}},
                         {"required", {"city"}}}}}}});
  }
  // An explicit array, so that push_back appends turns to a list.
  json messages = json::array();
  messages.push_back({{"role", "system"}, {"content", sentence(rng) + " " + sentence(rng)}});
  int turn = 0;
  // Measures by dumping messages and tools afresh before each turn, which is slow but happens only
  // while the text is built. The members added after the loop are not counted and the last turn
  // may overshoot, so the result is somewhat larger than `target`.
  while (json{{"messages", messages}, {"tools", tools}}.dump().size() < target) {
    // The extra brace level matters: nlohmann turns a list of string-keyed pairs into an object,
    // and the level around the two objects makes "content" an array of two parts.
    messages.push_back({{"role", "user"},
                        {"content",
                         {{{"type", "text"}, {"text", sentence(rng)}},
                          {{"type", "image_url"}, {"image_url", {{"url", "https://example.com/i.png"}}}}}}});
    const std::string call_id = "call_" + std::to_string(turn);
    // The days value cycles through 1 to 14, the range the tool schema allows: turn 13 gives 14
    // and turn 14 gives 1 again.
    json args = {{"city", sentence(rng)}, {"days", turn % 14 + 1}, {"lat", real(rng) - 500}, {"lon", real(rng)}};
    // The arguments are dumped to a string first, so the request holds JSON inside a JSON string.
    // Its quotes are escaped again by the outer dump, which adds many escapes to the text.
    messages.push_back({{"role", "assistant"},
                        {"content", sentence(rng)},
                        {"reasoning_content", sentence(rng)},
                        {"tool_calls",
                         {{{"id", call_id},
                           {"type", "function"},
                           {"function", {{"name", "tool_1"}, {"arguments", args.dump()}}}}}}});
    // Answers the call above through the same call_id. The content is again an object dumped to a
    // string.
    messages.push_back({{"role", "tool"},
                        {"tool_call_id", call_id},
                        {"content", json{{"temperature", real(rng) / 7},
                                         {"humidity", turn * 3 % 100},
                                         {"summary", sentence(rng)},
                                         {"ok", true},
                                         {"alerts", nullptr}}
                                        .dump()}});
    ++turn;
  }
  json request = {{"model", "openai/gpt-4o"},
                  {"messages", messages},
                  {"stream", true},
                  {"tools", tools},
                  {"config", {{"max_tokens", 4096}, {"temperature", 0.7}, {"top_p", 0.95}, {"stop", {"\n\n"}}}},
                  {"fallback", {"anthropic/claude", "gemini/flash"}},
                  {"x-shim", {{"structured_output", "auto"}, {"tool_calling", "native"}}},
                  {"x-cache", {{"key", "session-1"}, {"segments", {{{"upto_message", 2}, {"stability", "static"}}}}}}};
  return request.dump();
}

// Built on the first call and shared by the benchmarks. They call it before their timed loops, so
// its cost stays out of the results.
const std::string& request_text() {
  static const std::string text = make_chat_request(100 * 1024);
  return text;
}

void BM_BoundedParse(benchmark::State& state) {
  const std::string& text = request_text();
  for (auto _ : state) {
    // The result is tested before use because this reader reports failure in its return value,
    // whereas nlohmann's parse() below throws.
    auto v = json_parse_str_bounded(text, REQUEST_JSON_BUDGET);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoundedParse);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = request_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_TokenizerSkip(benchmark::State& state) {
  const std::string& text = request_text();
  for (auto _ : state) {
    // A new tokenizer per pass, since each one works through the text once. finish() runs only if
    // skip_value() succeeded, and both must hold for the pass to count.
    Tokenizer tok(text);
    if (!tok.skip_value() || !tok.finish()) state.SkipWithError("skip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizerSkip);

void BM_Write(benchmark::State& state) {
  // Parsed ahead of the loop, so only the writing is timed.
  const json value = *json_parse_str_bounded(request_text(), REQUEST_JSON_BUDGET);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = to_json_string(value);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  // The rate uses the size of the written text, not of the input. The value does not change
  // between passes, so the last size stands for each of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Write);

void BM_NlohmannDump(benchmark::State& state) {
  // Built with nlohmann's own parser, so this pair of parse and dump uses none of the bounded
  // code.
  const json value = json::parse(request_text());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = value.dump();
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NlohmannDump);

// Freeing the parsed request: nlohmann's destructor (which moves every container's elements onto a stack vector
// of its own) beside dispose. The copy to free is made with the timer paused.
template <bool Dispose>
void free_parsed(benchmark::State& state) {
  // Stays alive for the whole run as the source of the copies; only the copies are freed under the
  // timer.
  const json value = *json_parse_str_bounded(request_text(), REQUEST_JSON_BUDGET);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<json>(value);
    state.ResumeTiming();
    // Chosen at compile time, so the destructor variant carries no branch for it.
    if constexpr (Dispose) dispose(*copy);
    // Runs in both variants. After dispose it destroys whatever is left, so that cost is part of
    // the dispose time as well.
    copy.reset();
  }
}
void BM_FreeByDestructor(benchmark::State& state) { free_parsed<false>(state); }
void BM_FreeByDispose(benchmark::State& state) { free_parsed<true>(state); }
BENCHMARK(BM_FreeByDestructor);
BENCHMARK(BM_FreeByDispose);

void BM_WriteDoubles(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> real(-1e6, 1e6);
  // The numbers are drawn before the loop, so the timing covers formatting alone.
  std::vector<double> values(1000);
  for (auto& d : values) d = real(rng);
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity in practice, so after the first pass the buffer seldom
    // has to grow. The numbers are appended without separators, as the text is not read back.
    out.clear();
    for (double d : values) append_json_double(out, d);
    benchmark::DoNotOptimize(out);
  }
  // Reports doubles per second: 1000 for each iteration.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteDoubles);

}  // namespace

BENCHMARK_MAIN();
