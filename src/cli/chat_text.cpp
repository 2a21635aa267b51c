#include "cli/chat_text.hpp"

#include <locale.h>
#include <wctype.h>

#include "json/text.hpp"
#include "json/utf8.hpp"

namespace corvane::cli {

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const auto ch = json::decode_utf8_at(text, pos);
    const std::size_t length = ch ? ch->length : 1;
    if (ch && json::is_unicode_white_space(ch->code)) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

namespace {

// glibc's C.UTF-8 locale carries the Unicode simple case mappings; it is looked up once.
locale_t utf8_ctype_locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (const locale_t locale = utf8_ctype_locale(); locale != static_cast<locale_t>(nullptr)) {
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
  }
  return c == 0x212A ? U'k' : c;  // without the locale, at least the one mapping that lands in ASCII
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto ch = json::decode_utf8_at(text, pos);
    if (!ch) {
      out += text[pos++];
      continue;
    }
    if (ch->code == 0x130) {
      out += "i\xCC\x87";  // the one full mapping that differs from the simple one
    } else {
      json::append_utf8(out, simple_lower(ch->code));
    }
    pos += ch->length;
  }
  return out;
}

}  // namespace corvane::cli
