// The native conversions beside their yardsticks, in the same run:
// - stream_events_from_chunk over a mix of typical canonical chunks against json_from_str_bounded alone on the same
//   texts: the conversion should keep at least 70% of the bare parse's throughput;
// - chat_request_to_json of an already read request of about 100 KB against parsing and writing the request's bytes:
//   at least 80% of that throughput.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dispatch/convert.hpp"
#include "bench/empty_home.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"
#include "model/chat_request.hpp"
#include "platform/env.hpp"
#include "providers/openai_family.hpp"
#include "providers/registry.hpp"
#include "yardstick.hpp"

namespace {

using namespace corvane;

// Five chunks: a role with text, a short text, reasoning, a tool call, and a finish with usage.
// BM_Chunks_StreamEvents expects a fixed number of events from one pass over them, so a change
// here may need a new count there.
const std::vector<std::string> kChunks = {
    R"({"id":"chatcmpl-9f3b2c7d1e","object":"chat.completion.chunk","created":1765700000,"model":"gpt-6-astra",)"
    R"("choices":[{"index":0,"delta":{"role":"assistant","content":"The quick brown fox jumps over the lazy dog, )"
    R"(and then explains why it did so."},"finish_reason":null}]})",
    R"({"id":"chatcmpl-9f3b2c7d1e","object":"chat.completion.chunk","created":1765700000,"model":"gpt-6-astra",)"
    R"("choices":[{"index":0,"delta":{"content":" It"},"finish_reason":null}]})",
    R"({"id":"chatcmpl-9f3b2c7d1e","object":"chat.completion.chunk","created":1765700000,"model":"gpt-6-astra",)"
    R"("choices":[{"index":0,"delta":{"reasoning":[{"index":0,"kind":"text","text":"Considering the user's )"
    R"(question about foxes and dogs, I should explain the pangram."}]},"finish_reason":null}]})",
    R"({"id":"chatcmpl-9f3b2c7d1e","object":"chat.completion.chunk","created":1765700000,"model":"gpt-6-astra",)"
    R"("choices":[{"index":0,"delta":{"tool_calls":[{"id":"call_cv_5b1e0f2a","type":"function","function":)"
    R"({"name":"get_weather","arguments":"{\"city\":\"Lisbon\",\"unit\":\"celsius\"}"}}]},"finish_reason":null}]})",
    R"({"id":"chatcmpl-9f3b2c7d1e","object":"chat.completion.chunk","created":1765700000,"model":"gpt-6-astra",)"
    R"("x-corvane-served-model":"gpt-6-astra-2026-09-22","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12840,"completion_tokens":913,"total_tokens":13753,"cache_read_tokens":11264,)"
    R"("cache_write_tokens":0,"uncached_input_tokens":1576,"completion_tokens_details":{"reasoning_tokens":320}}})",
};

// Input bytes of one pass over the mix. Both chunk benchmarks use it, so their throughputs can be
// compared directly.
std::int64_t chunk_bytes() {
  std::int64_t total = 0;
  for (const auto& chunk : kChunks) total += static_cast<std::int64_t>(chunk.size());
  return total;
}

void BM_Chunks_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& chunk : kChunks) {
      // The same texts as in the conversion benchmark, with the parsed value dropped at once, so
      // this is the cost of parsing alone.
      auto parsed = json::json_from_str_bounded(chunk, json::STREAM_JSON_BUDGET);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(state.iterations() * chunk_bytes());
}

void BM_Chunks_StreamEvents(benchmark::State& state) {
  // Summed over all iterations and checked once after the loop, which keeps the check out of the
  // timing.
  std::size_t events = 0;
  for (auto _ : state) {
    for (const auto& chunk : kChunks) {
      auto out = dispatch::stream_events_from_chunk(chunk);
      events += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  // One pass must give 6 events from the 5 chunks, so 10 iterations must give 60. A conversion
  // that dropped events would otherwise look faster.
  if (events != 6 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("unexpected event count");
  state.SetBytesProcessed(state.iterations() * chunk_bytes());
}

using bench::use_empty_home;

// About 100 KB: a system prompt, then turns of prose with an occasional tool call and its result.
std::string request_text() {
  // The text is pasted between JSON quotes as it stands, so its inner quotes already carry a
  // backslash: the C++ literal \\\" yields the two characters \" in the request.
  const std::string prose =
      "Here is a longer passage of ordinary prose, the kind of text that fills a conversation: it explains, it "
      "qualifies, it lists a few things (one, two, three) and it quotes \\\"something\\\" now and then. ";
  // Doubled braces are fmt's escape for a literal brace; the single pair takes the prose. This
  // first message has no leading comma, and each later one starts with its own, so the joined list
  // is valid JSON.
  std::string messages = fmt::format(R"({{"role":"system","content":"{}"}})", prose);
  // Only the messages are measured, and a whole turn is added each time, so the request ends a
  // little above 100 KB.
  for (int turn = 0; messages.size() < 100 * 1024; ++turn) {
    messages += fmt::format(R"(,{{"role":"user","content":"{}{}"}})", prose, prose);
    // Turns 3, 7, 11 and so on get a tool call with its result, placed between the user's message
    // and the assistant's prose.
    if (turn % 4 == 3) {
      // Numbered fields let the turn fill the call's id, its query and the result's tool_call_id,
      // so call 3 is answered as call_3. The arguments keep their backslashes because they are
      // JSON inside a JSON string.
      messages += fmt::format(
          R"(,{{"role":"assistant","content":null,"tool_calls":[{{"id":"call_{0}","type":"function",)"
          R"("function":{{"name":"lookup","arguments":"{{\"query\":\"turn {0}\",\"limit\":5}}"}}}}]}})"
          R"(,{{"role":"tool","tool_call_id":"call_{0}","content":"{1}"}})",
          turn, prose);
    }
    messages += fmt::format(R"(,{{"role":"assistant","content":"{}{}{}"}})", prose, prose, prose);
  }
  return fmt::format(R"({{"model":"openai/gpt-6-sol","messages":[{}],"stream":true,)"
                     R"("config":{{"max_tokens":2048,"temperature":0.7}},"provider_config":{{"user":"bench"}}}})",
                     messages);
}

// Built once, so both request benchmarks work on the same bytes.
const std::string& request_bytes() {
  static const std::string text = request_text();
  return text;
}

void BM_Request_ParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, request_bytes(), json::REQUEST_JSON_BUDGET);
}

void BM_Request_ChatRequestToJson(benchmark::State& state) {
  // Done before the registry and provider are made, so that neither can pick up the user's own
  // settings from these variables.
  use_empty_home();
  auto registry = providers::provider_registry_new();
  // Registered under the name that prefixes the request's model, "openai/gpt-6-sol".
  providers::register_provider(registry, "openai",
                               std::make_shared<providers::OpenAiProvider>("sk-bench", "https://api.openai.com/v1"));
  const std::string& text = request_bytes();
  // Read once ahead of the loop: the timing covers only the conversion to JSON, while the
  // yardstick pays for parsing as well.
  auto request = model::chat_request_from_text(text);
  if (!request) {
    state.SkipWithError("request does not read");
    return;
  }
  for (auto _ : state) {
    auto out = dispatch::chat_request_to_json(registry, *request);
    if (!out) {
      state.SkipWithError(out.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  // Counts the bytes of the original text, not of the output, so the rate relates to the request
  // that was read.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_Chunks_ParseOnly);
BENCHMARK(BM_Chunks_StreamEvents);
BENCHMARK(BM_Request_ParseWrite);
BENCHMARK(BM_Request_ChatRequestToJson);

}  // namespace

BENCHMARK_MAIN();
