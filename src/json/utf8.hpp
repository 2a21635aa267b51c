#pragma once
// UTF-8 checks, decoding and encoding, and the byte scan that the JSON reader and writers share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json {

// Length of the well-formed UTF-8 sequence that starts at `p` (a byte >= 0x80), or 0 when it is malformed:
// overlong forms, surrogates, code points above U+10FFFF and truncated sequences are all refused.
inline std::size_t utf8_sequence_length(const char* p, const char* end) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned char c = s[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (left >= 2 && (s[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return (s[1] >= lo && s[1] <= hi && (s[2] & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return (s[1] >= lo && s[1] <= hi && (s[2] & 0xC0) == 0x80 && (s[3] & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

struct Utf8Char {
  char32_t code;
  std::size_t length;  // bytes
};

// The strict UTF-8 character at `pos`; nothing when the bytes there are not one (overlong, surrogate, truncated)
// or `pos` is at the end.
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t pos) noexcept;

// Appends the UTF-8 form of `code` (a scalar value).
inline void append_utf8(std::string& out, char32_t code) {
  char buf[4];
  std::size_t n;
  if (code < 0x80) {
    buf[0] = static_cast<char>(code);
    n = 1;
  } else if (code < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (code >> 6));
    buf[1] = static_cast<char>(0x80 | (code & 0x3F));
    n = 2;
  } else if (code < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (code >> 12));
    buf[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (code & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (code >> 18));
    buf[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (code & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

#if defined(__SSE2__) && defined(__x86_64__)
namespace utf8_detail {
// Whether the processor has AVX2: set during start-up; false before that, which only means the narrower scan.
extern const bool kWideScan;
// find_string_special with 32-byte vectors, for [p, end) of at least 64 bytes.
const char* find_string_special_wide(const char* p, const char* end) noexcept;
}  // namespace utf8_detail
#endif

#if defined(__SSE2__)
// One bit for each of the 16 bytes at `at` that a JSON string cannot pass through as is (see below).
inline unsigned special_bytes_16(const char* at) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // As signed bytes, everything below 0x20 or at 0x80 and above is less than 0x20.
  const __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(found));
}
#endif

// First byte in [p, end) that a JSON string cannot pass through as is: '"', '\\', a control character or a
// non-ASCII byte (which needs a UTF-8 check); `end` when there is none.
inline const char* find_string_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  // Most member names and values end within 16 bytes: one test settles them.
  if (end - p >= 16) {
    const unsigned mask = special_bytes_16(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#if defined(__x86_64__)
  // Long texts (message contents) take the wide scan where the processor has it.
  if (end - p >= 64 && utf8_detail::kWideScan) return utf8_detail::find_string_special_wide(p, end);
#endif
  // Otherwise 32 bytes a step: one test for both halves.
  while (end - p >= 32) {
    const unsigned low = special_bytes_16(p);
    const unsigned high = special_bytes_16(p + 16);
    if ((low | high) != 0) return low != 0 ? p + __builtin_ctz(low) : p + 16 + __builtin_ctz(high);
    p += 32;
  }
  while (end - p >= 16) {
    const unsigned mask = special_bytes_16(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

}  // namespace corvane::json
