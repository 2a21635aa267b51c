// Parsing a 50 MB stream of typical chat-completion chunks, fed in 16 KB reads as a socket would deliver them.
// The whole-stream limits (32 MiB, 100000 frames) would stop a real stream of this size, so they are raised here;
// the line and frame limits are the ones every reader uses.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "streaming/sse_parser.hpp"

namespace {

using namespace corvane::streaming;

// Whole events are appended until the size reaches `target`, so the result runs past it by at most
// one event, perhaps a keep-alive, and the closing "[DONE]"; the extra 1024 bytes reserved cover
// that and spare a reallocation. The fixed seed gives the same bytes on each run.
std::string make_stream(std::size_t target) {
  // The words go into a JSON string as they stand, so the quotes and the newline are already
  // escaped: the last entry is a backslash and an "n", which cannot end the SSE line.
  static const char* words[] = {"The",  " answer", " is",    " that",  " the",     " model", " should", " r\xC3\xA9sum\xC3\xA9",
                                " tool", " call",   " when",  " \\\"x\\\"", " needed", ",",      " 42",     "\\n"};
  std::mt19937 rng(3);
  std::string s;
  s.reserve(target + 1024);
  int i = 0;
  while (s.size() < target) {
    s += "data: {\"id\":\"chatcmpl-9xYzAbCdEfGhIjKlMnOpQrStUv\",\"object\":\"chat.completion.chunk\",\"created\":1718000000,"
         "\"model\":\"gpt-4o-2024-08-06\",\"system_fingerprint\":\"fp_abc123\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int w = 0; w < n; ++w) s += words[rng() % std::size(words)];
    s += "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
    // A line that starts with a colon is a comment in SSE, so these carry no payload.
    if (++i % 500 == 0) s += ": keep-alive\n\n";
  }
  s += "data: [DONE]\n\n";
  return s;
}

void BM_SseParse(benchmark::State& state) {
  const std::string stream = make_stream(50u * 1000u * 1000u);
  constexpr std::size_t kRead = 16384;
  SseLimits limits = SSE_LIMITS;
  limits.max_decoded_bytes = UINT64_MAX;
  limits.max_frames = UINT64_MAX;
  std::size_t frames = 0;
  std::size_t payload = 0;
  for (auto _ : state) {
    SseParser parser(limits);
    std::size_t at = 0;
    for (bool done = false; !done;) {
      // The parser is polled first and fed only when it asks for input, so the frames of one read
      // are taken before the next read goes in.
      SsePoll p = parser.poll();
      switch (p.status) {
        case SseStatus::Frame:
          ++frames;
          payload += p.frame.size();
          benchmark::DoNotOptimize(p.frame.data());
          break;
        case SseStatus::NeedInput:
          if (at < stream.size()) {
            const std::size_t len = std::min(kRead, stream.size() - at);
            parser.feed(std::string_view(stream).substr(at, len));
            at += len;
          } else {
            parser.end_of_body();
          }
          break;
        case SseStatus::Yield:
          break;
        case SseStatus::End:
        case SseStatus::Error:
          done = true;
          break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  // Both totals run over all iterations; kAvgIterations divides them, so the report shows one pass
  // over the stream.
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
  state.counters["payload_bytes"] = benchmark::Counter(static_cast<double>(payload), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SseParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
