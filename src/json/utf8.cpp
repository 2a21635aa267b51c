#include "json/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvane::json {

#if defined(__SSE2__) && defined(__x86_64__)
namespace utf8_detail {

const bool kWideScan = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// The 16-byte test on 32 bytes: a set bit for each byte that needs care.
[[gnu::target("avx2")]] inline unsigned wide_special_mask(const char* at) noexcept {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i found = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                                        _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                                        _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
  return static_cast<unsigned>(_mm256_movemask_epi8(found));
}

[[gnu::target("avx2")]] const char* find_string_special_wide(const char* p, const char* end) noexcept {
  // Two vectors a step, one test for both.
  while (end - p >= 64) {
    const unsigned low = wide_special_mask(p);
    const unsigned high = wide_special_mask(p + 32);
    if ((low | high) != 0) return low != 0 ? p + __builtin_ctz(low) : p + 32 + __builtin_ctz(high);
    p += 64;
  }
  if (end - p >= 32) {
    const unsigned mask = wide_special_mask(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  if (p == end) return end;
  // The last 32 bytes, overlapping bytes already found plain, so the first hit is at or after p. The range held at
  // least 64 bytes, so they all lie inside it.
  const char* last = end - 32;
  const unsigned mask = wide_special_mask(last);
  return mask != 0 ? last + __builtin_ctz(mask) : end;
}

}  // namespace utf8_detail
#endif

bool is_valid_utf8(std::string_view text) noexcept {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p != end) {
    // Eight bytes at a time while they are all ASCII, as most text is.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return std::nullopt;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data() + pos);
  if (s[0] < 0x80) return Utf8Char{s[0], 1};
  const std::size_t length = utf8_sequence_length(text.data() + pos, text.data() + text.size());
  if (length == 0) return std::nullopt;
  // The lead byte keeps 7 - length payload bits; every continuation byte adds six.
  char32_t code = s[0] & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (s[i] & 0x3Fu);
  return Utf8Char{code, length};
}

}  // namespace corvane::json
