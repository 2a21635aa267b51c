#include "json/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace corvane::json {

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
