// Converting a Chat Completions request of about 100 KB (system and user turns with text and image parts, tool
// results, 20 tools, sampling settings and a cache policy; no assistant turn, so no receipt is read) into the
// canonical request, beside the yardstick of parsing and compactly writing the same bytes in the same run: the
// conversion should keep at least 50% of the yardstick's throughput. The same for a Messages request of about 100 KB
// (a system text, user turns of text and tool_result blocks, assistant text turns, 20 tools, a tool choice and stop
// sequences), and for a Gemini request of about 100 KB made of text parts, each beside its own yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/empty_home.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "proxy/wire/request_conversion.hpp"
#include "receipts/receipts.hpp"
#include "receipts/store.hpp"
#include "responses_request.hpp"
#include "words.hpp"
#include "yardstick.hpp"

namespace {

using namespace corvane;

std::string request_text() {
  std::mt19937 rng(11);
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"role", "system"}, {"content", bench::words(rng, 2000)}});
  for (int turn = 0; corvane::json::json_text_length(messages) < 90 * 1024; ++turn) {
    messages.push_back(
        {{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", bench::words(rng, 700)}},
           {{"type", "image_url"},
            {"image_url", {{"url", "https://example.test/" + std::to_string(turn) + ".png"}}}}}}});
    messages.push_back(
        {{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(turn)}, {"content", bench::words(rng, 500)}});
  }
  nlohmann::json request{
      {"model", "openai/gpt-6-sol"},
      {"messages", std::move(messages)},
      {"tools", nlohmann::json::parse("[" + bench::responses_function_tools(20) + "]")},
      {"stream", true},
      {"temperature", 0.3},
      {"max_tokens", 4096},
      {"x-cache", {{"segments", {{{"upto_message", 0}, {"ttl", "1h"}}}}}},
  };
  // The generated tools are Responses declarations; a Chat client nests the function.
  for (auto& tool : request["tools"]) {
    nlohmann::json function = tool;
    function.erase("type");
    tool = {{"type", "function"}, {"function", std::move(function)}};
  }
  return corvane::json::to_json_string(request);
}

const std::string& request_bytes() {
  static const std::string text = request_text();
  return text;
}

std::string messages_request_text() {
  std::mt19937 rng(13);
  nlohmann::json messages = nlohmann::json::array();
  for (int turn = 0; corvane::json::json_text_length(messages) < 88 * 1024; ++turn) {
    const std::string id = "toolu_" + std::to_string(turn);
    messages.push_back({{"role", "user"},
                        {"content",
                         {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", bench::words(rng, 500)}},
                          {{"type", "text"}, {"text", bench::words(rng, 600)}},
                          {{"type", "tool_result"},
                           {"tool_use_id", id + "b"},
                           {"content", {{{"type", "text"}, {"text", bench::words(rng, 300)}}}},
                           {"is_error", false}}}}});
    messages.push_back({{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", bench::words(rng, 200)}}}}});
  }
  messages.push_back({{"role", "user"}, {"content", "go on"}});
  nlohmann::json tools = nlohmann::json::parse("[" + bench::responses_function_tools(20) + "]");
  // The generated tools are Responses declarations; a Messages client names the schema input_schema.
  for (auto& tool : tools) {
    nlohmann::json parameters = std::move(tool["parameters"]);
    tool.erase("parameters");
    tool.erase("type");
    tool["input_schema"] = std::move(parameters);
  }
  nlohmann::json request{
      {"model", "anthropic/claude-9"},
      {"system", bench::words(rng, 2000)},
      {"messages", std::move(messages)},
      {"tools", std::move(tools)},
      {"tool_choice", {{"type", "auto"}}},
      {"stop_sequences", {"END"}},
      {"stream", true},
      {"max_tokens", 4096},
  };
  return corvane::json::to_json_string(request);
}

const std::string& messages_request_bytes() {
  static const std::string text = messages_request_text();
  return text;
}

void convert_parsed(benchmark::State& state, const std::string& text, proxy::wire::NativeWire wire) {
  bench::use_empty_home();
  auto request = corvane::json::json_from_str_bounded(text, corvane::json::REQUEST_JSON_BUDGET);
  if (!request) {
    state.SkipWithError("request does not parse");
    return;
  }
  const receipts::DefaultReceiptStore store = receipts::receipt_store_from_env();
  state.counters["request_bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    receipts::ReplayReadBudget budget = receipts::replay_read_budget(store);
    auto canonical = proxy::wire::native_to_canonical(*request, wire,
                                                      proxy::wire::ReplayLookup{*store.state, "scope", budget});
    if (!canonical) {
      state.SkipWithError(canonical.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(canonical);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_WireConvert_ParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, request_bytes(), corvane::json::REQUEST_JSON_BUDGET);
}

void BM_WireConvert_NativeToCanonical(benchmark::State& state) {
  convert_parsed(state, request_bytes(), proxy::wire::NativeWire::Chat);
}

void BM_WireConvert_MessagesParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, messages_request_bytes(), corvane::json::REQUEST_JSON_BUDGET);
}

void BM_WireConvert_MessagesToCanonical(benchmark::State& state) {
  convert_parsed(state, messages_request_bytes(), proxy::wire::NativeWire::Messages);
}

// A system instruction and alternating user and model turns of text parts, with a few generation settings.
std::string gemini_request_text() {
  std::mt19937 rng(13);
  nlohmann::json contents = nlohmann::json::array();
  for (int turn = 0; corvane::json::json_text_length(contents) < 96 * 1024; ++turn) {
    contents.push_back({{"role", turn % 2 == 0 ? "user" : "model"},
                        {"parts", {{{"text", bench::words(rng, 600)}}, {{"text", bench::words(rng, 400)}}}}});
  }
  nlohmann::json request{
      {"model", "gemini-3-pro"},
      {"stream", true},
      {"systemInstruction", {{"parts", {{{"text", bench::words(rng, 2000)}}}}}},
      {"contents", std::move(contents)},
      {"generationConfig", {{"temperature", 0.3}, {"maxOutputTokens", 4096}, {"topP", 0.9}}},
  };
  return corvane::json::to_json_string(request);
}

const std::string& gemini_request_bytes() {
  static const std::string text = gemini_request_text();
  return text;
}

void BM_WireConvert_GeminiParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, gemini_request_bytes(), corvane::json::REQUEST_JSON_BUDGET);
}

void BM_WireConvert_GeminiToCanonical(benchmark::State& state) {
  convert_parsed(state, gemini_request_bytes(), proxy::wire::NativeWire::Gemini);
}

BENCHMARK(BM_WireConvert_ParseWrite);
BENCHMARK(BM_WireConvert_NativeToCanonical);
BENCHMARK(BM_WireConvert_MessagesParseWrite);
BENCHMARK(BM_WireConvert_MessagesToCanonical);
BENCHMARK(BM_WireConvert_GeminiParseWrite);
BENCHMARK(BM_WireConvert_GeminiToCanonical);

}  // namespace

BENCHMARK_MAIN();
