// The SSE parser on a whole body, on the same body cut at points taken from it, and byte by byte: every way of
// cutting gives the same frames and the same end (a clean end or the same error), under the system's limits and
// under small ones taken from the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/fuzz.hpp"
#include "streaming/sse_parser.hpp"

namespace {

using namespace corvane::streaming;

struct Outcome {
  std::vector<std::string> frames;
  std::optional<SseError> error;
  bool operator==(const Outcome&) const = default;
};

Outcome parse(const std::vector<std::string_view>& chunks, const SseLimits& limits) {
  SseParser parser(limits);
  Outcome out;
  std::size_t next = 0;
  for (;;) {
    SsePoll p = parser.poll();
    switch (p.status) {
      case SseStatus::Frame:
        out.frames.push_back(std::move(p.frame));
        break;
      case SseStatus::NeedInput:
        if (next < chunks.size()) {
          parser.feed(chunks[next++]);
        } else {
          parser.end_of_body();
        }
        break;
      case SseStatus::Yield:
        break;
      case SseStatus::End:
        CORVANE_FUZZ_CHECK(parser.poll().status == SseStatus::End);
        return out;
      case SseStatus::Error:
        out.error = p.error;
        CORVANE_FUZZ_CHECK(parser.poll().status == SseStatus::End);
        return out;
    }
  }
}

void compare_cuts(std::string_view body, const SseLimits& limits) {
  const Outcome whole = parse({body}, limits);
  CORVANE_FUZZ_CHECK(parse(corvane::fuzz::pieces(body), limits) == whole);
  if (body.size() <= 4096) CORVANE_FUZZ_CHECK(parse(corvane::fuzz::single_bytes(body), limits) == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = corvane::fuzz::as_text(data, size);
  compare_cuts(body, SSE_LIMITS);
  const std::uint64_t h = corvane::fuzz::fnv1a(body);
  compare_cuts(body, SseLimits{1 + h % 8192, 1 + (h >> 13) % 256, 1 + (h >> 21) % 512, 1 + (h >> 30) % 32,
                               SSE_LIMITS.max_chunks});
  return 0;
}
