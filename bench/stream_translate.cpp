// The stream translation on the Chat Completions wire: 50 MB of content chunks (one stream), and 50 MB of tool-call
// deltas (streams of one call each, its arguments in many pieces), each beside the yardstick of one bounded parse
// plus compact write of the same payloads. The translation should keep at least 30% of the yardstick's throughput
// for both (bytes_per_second counts payload bytes).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "words.hpp"
#include "yardstick.hpp"
#include "dispatch/translate/stream_translate.hpp"
#include "json/write.hpp"

namespace {

using namespace corvane;

// Builds two sets of chat stream payloads in memory and times two passes over each: one feeds the
// payloads through the translator, the other parses them and writes them back. Chunks are pasted
// together as text, and content() and tools() keep each finished set for the life of the process.
// One translator state is carried through a stream from its first payload to "[DONE]", so payload
// order matters. Both passes report the same byte total, so the ratio of their rates is the
// inverse ratio of their times.
constexpr std::size_t kStreamBytes = 50U * 1024U * 1024U;
constexpr std::string_view kChunkHead =
    R"({"id":"chatcmpl-9f3b2c7d1e","object":"chat.completion.chunk","created":1765700000,"model":"gpt-6-astra",)"
    R"("system_fingerprint":"fp_5e1c3a","choices":[{"index":0,"delta":)";

// One upstream stream's payloads, "[DONE]" last.
using Stream = std::vector<std::string>;

// Both arguments go in as raw JSON, so a string finish reason must bring its own quotes: null
// gives "finish_reason":null, while "stop" has to arrive with its quotes. The closing }]} ends the
// choice, the choices array and the chunk that kChunkHead opened.
std::string chunk(std::string_view delta, std::string_view finish) {
  std::string out(kChunkHead);
  out += delta;
  out += R"(,"logprobs":null,"finish_reason":)";
  out += finish;
  out += "}]}";
  return out;
}

std::string content_delta(std::string_view text) {
  std::string delta = R"({"content":)";
  json::append_json_string(delta, text);
  delta += '}';
  return delta;
}

// Only the opening piece carries the call's id, type and name; later pieces are tied to it by
// index 0 alone. A piece is a fragment of the arguments text and need not be valid JSON itself, so
// it is written as an escaped string.
std::string argument_delta(std::string_view piece, bool first) {
  std::string delta = R"({"tool_calls":[{"index":0,)";
  if (first) delta += R"("id":"call_8Yp2kQ","type":"function",)";
  delta += R"("function":{)";
  if (first) delta += R"("name":"lookup_weather",)";
  delta += R"("arguments":)";
  json::append_json_string(delta, piece);
  delta += "}}]}";
  return delta;
}

std::vector<Stream> content_streams() {
  std::mt19937 rng(7);
  Stream stream;
  std::size_t bytes = 0;
  // Stops at the first chunk that brings the total to 52,428,800 bytes or more; the three closing
  // payloads come on top of that.
  while (bytes < kStreamBytes) {
    stream.push_back(chunk(content_delta(bench::words(rng, 24)), "null"));
    bytes += stream.back().size();
  }
  stream.push_back(chunk("{}", R"("stop")"));
  stream.push_back(R"({"id":"chatcmpl-9f3b2c7d1e","object":"chat.completion.chunk","choices":[],)"
                   R"("usage":{"prompt_tokens":12840,"completion_tokens":913,"total_tokens":13753}})");
  stream.emplace_back("[DONE]");
  return {std::move(stream)};
}

// Each stream: one call whose arguments {"query":"..."} come in 64 pieces, then the finish and the end.
std::vector<Stream> tool_streams() {
  std::mt19937 rng(11);
  std::vector<Stream> streams;
  std::size_t bytes = 0;
  // The total is checked only between streams, so the last one is complete too, with its 68
  // payloads: opening piece, 64 word pieces, closing piece, finish chunk and "[DONE]".
  while (bytes < kStreamBytes) {
    Stream stream;
    stream.push_back(chunk(argument_delta(R"({"query":")", true), "null"));
    // The trailing space keeps the last word of one piece apart from the first word of the next
    // once the pieces are joined.
    for (int i = 0; i < 64; ++i) stream.push_back(chunk(argument_delta(bench::words(rng, 24) + " ", false), "null"));
    stream.push_back(chunk(argument_delta(R"("})", false), "null"));
    stream.push_back(chunk("{}", R"("tool_calls")"));
    stream.emplace_back("[DONE]");
    for (const auto& payload : stream) bytes += payload.size();
    streams.push_back(std::move(stream));
  }
  return streams;
}

// Built on first use, then shared by the yardstick and the translation, so both read the same
// strings. The benchmark functions pass it as an argument, which puts the building before the
// timed loop.
const std::vector<Stream>& content() {
  static const std::vector<Stream> s = content_streams();
  return s;
}
const std::vector<Stream>& tools() {
  static const std::vector<Stream> s = tool_streams();
  return s;
}

std::int64_t total_bytes(const std::vector<Stream>& streams) {
  std::int64_t n = 0;
  for (const auto& stream : streams)
    for (const auto& payload : stream) n += static_cast<std::int64_t>(payload.size());
  return n;
}

void translate_streams(benchmark::State& state, const std::vector<Stream>& streams) {
  const gateway::ReplayScope scope{"openai", "gpt-6-astra", model::WireFormat::openai_chat, std::nullopt,
                                   std::nullopt};
  for (auto _ : state) {
    std::size_t out_bytes = 0;
    for (const auto& stream : streams) {
      // Each stream gets a new state on every iteration, because the tool streams all reuse one
      // call id and index and must not run into each other. Creating the state is part of the
      // measured time.
      auto made = streaming::stream_state_new(scope, gateway::DEFAULT_RETENTION_LIMITS);
      if (!made) {
        state.SkipWithError("no stream state");
        return;
      }
      for (const auto& payload : stream) {
        auto step = dispatch::translate::translate_stream_event(*made, payload);
        if (!step) {
          state.SkipWithError(step.error().display().c_str());
          return;
        }
        // A step can succeed and still yield no output, hence this second test before the size is
        // read.
        if (*step) out_bytes += (*step)->size();
      }
    }
    benchmark::DoNotOptimize(out_bytes);
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(streams));
}

void parse_write_streams(benchmark::State& state, const std::vector<Stream>& streams) {
  for (auto _ : state) {
    for (const auto& stream : streams) {
      for (const auto& payload : stream) {
        // The end marker is not JSON and would end the run with the parse error below. Its 6 bytes
        // still count in total_bytes, as they do for the translation.
        if (payload == "[DONE]") continue;
        auto parsed = json::json_from_str_bounded(payload, json::STREAM_JSON_BUDGET);
        if (!parsed) {
          state.SkipWithError("a payload does not parse");
          return;
        }
        std::string out = json::to_json_string(*parsed);
        benchmark::DoNotOptimize(out);
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(streams));
}

void BM_Yardstick_ChatContent(benchmark::State& state) { parse_write_streams(state, content()); }
void BM_Translate_ChatContent(benchmark::State& state) { translate_streams(state, content()); }
void BM_Yardstick_ToolDeltas(benchmark::State& state) { parse_write_streams(state, tools()); }
void BM_Translate_ToolDeltas(benchmark::State& state) { translate_streams(state, tools()); }

BENCHMARK(BM_Yardstick_ChatContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Translate_ChatContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yardstick_ToolDeltas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Translate_ToolDeltas)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
