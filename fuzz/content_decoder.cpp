// The decoder of upstream content codings, pulled as the upstream client pulls it. The first byte picks the coding
// (gzip, deflate, br, zstd), the rest is the coded body, fed whole and in pieces cut at points taken from it. Each
// step makes progress, returns no more than it was allowed, and both feeds end alike: the same decoded bytes, or
// both fail.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/content_decoder.hpp"
#include "fuzz/support/fuzz.hpp"

namespace {

constexpr std::size_t kStep = 4096;
// Past this much output a body stops being read (a small body may stand for a large one).
constexpr std::size_t kCap = 1 << 20;

// The decoded body, or nothing when decoding failed.
std::optional<std::string> decode_all(std::string_view coding, const std::vector<std::string_view>& pieces) {
  auto made = corvane::client::make_content_decoder(coding);
  CORVANE_FUZZ_CHECK(made.has_value() && *made != nullptr);
  auto& decoder = **made;
  std::string body;
  std::string pending;
  std::size_t next = 0;
  for (;;) {
    const bool input_ended = next == pieces.size();
    std::string_view in(pending);
    const std::size_t before = in.size();
    std::string out;
    if (!decoder.decode(in, out, kStep)) return std::nullopt;
    CORVANE_FUZZ_CHECK(out.size() <= kStep);
    const std::size_t taken = before - in.size();
    pending.erase(0, taken);
    body += out;
    if (body.size() >= kCap) {
      body.resize(kCap);
      return body;
    }
    if (!out.empty()) continue;
    if (!pending.empty() && taken > 0) continue;
    if (!pending.empty() && !input_ended) {
      // The client would ask again with this same input: no progress would be a hang.
      CORVANE_FUZZ_CHECK(taken > 0);
    }
    if (input_ended) {
      CORVANE_FUZZ_CHECK(pending.empty() || taken > 0);
      if (!pending.empty()) continue;
      if (!decoder.finish()) return std::nullopt;
      return body;
    }
    pending.append(pieces[next++]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kCodings[] = {"gzip", "deflate", "br", "zstd"};
  const std::string_view coding = kCodings[data[0] % 4];
  const std::string_view body = corvane::fuzz::as_text(data + 1, size - 1);
  const auto whole = decode_all(coding, {body});
  const auto cut = decode_all(coding, corvane::fuzz::pieces(body));
  CORVANE_FUZZ_CHECK(whole.has_value() == cut.has_value());
  if (whole && whole->size() < kCap && cut->size() < kCap) CORVANE_FUZZ_CHECK(*whole == *cut);
  return 0;
}
