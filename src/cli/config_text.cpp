/*
 * Examines UTF-8 text through a string view without copying it: validation, trimming of Unicode
 * white space at both ends, and a test for character boundaries. decode_at is the strict decoder
 * behind the first two, and decode_before uses it to step backwards from an end. Offsets count
 * bytes, not characters.
 */
#include "cli/config_text.hpp"

#include <cstdint>
#include <optional>

namespace corvane::cli {
namespace {

struct Decoded {
  char32_t code;
  std::size_t length;
};

// Decodes one strict UTF-8 character at `pos`; nothing when the bytes there are not valid UTF-8.
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t min = 0;
  // C0 and C1 could start only overlong forms, so the range begins at C2. For E2 82 AC the code
  // runs 2, 130, 8364, which is 20AC in hexadecimal.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Needs pos to lie inside the text, as the read of b0 does.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b & 0x3F);
  }
  // min catches overlong forms such as E0 80 80, which decodes to 0; ED A0 80 gives D800, a
  // surrogate.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the character that ends just before `end`, when the bytes there form one valid character.
std::optional<Decoded> decode_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  for (std::size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      auto d = decode_at(text, start);
      // The character must reach end exactly: in 20 80 the space has length 1 and stops short, so
      // the stray byte is not trimmed.
      if (d && start + d->length == end) return d;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Plain ASCII runs are the common case.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto d = decode_at(text, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_unicode_space(d->code)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  // Stopping at begin keeps the scans from crossing; white space alone gives an empty view.
  // Invalid bytes end either scan and are kept.
  while (end > begin) {
    auto d = decode_before(text, end);
    if (!d || !is_unicode_space(d->code)) break;
    end -= d->length;
  }
  return text.substr(begin, end - begin);
}

bool is_char_boundary(std::string_view text, std::size_t offset) {
  // The end of the text counts as a boundary, an offset beyond it does not.
  if (offset >= text.size()) return offset == text.size();
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace corvane::cli
