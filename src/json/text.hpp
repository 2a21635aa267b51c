#pragma once
// Small Unicode helpers for UTF-8 text: white space, trimming, character boundaries and ASCII case folding.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::json {

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code);

// Removes Unicode white space (as in the Unicode White_Space property) from both ends. Bytes that are not valid
// UTF-8 are never treated as white space.
std::string_view trim_unicode_space(std::string_view text);

// True when `offset` is the start of a character (or the end of the text): the byte there is not a continuation byte.
bool is_char_boundary(std::string_view text, std::size_t offset);

// A copy with "A".."Z" lowered; every other byte, UTF-8 sequences included, is kept as it is.
std::string ascii_lowercase(std::string_view text);

// Equal but for the case of ASCII letters (header names, URL schemes).
inline bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;  // the usual case: most names compared are already in one case
    // Bytes that differ match only as the two cases of one letter.
    const auto folded = static_cast<unsigned char>(x | 0x20);
    if (folded != (y | 0x20) || folded < 'a' || folded > 'z') return false;
  }
  return true;
}

}  // namespace corvane::json
