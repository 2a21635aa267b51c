/*
 * Renders text as a double-quoted literal, one code point at a time, escaping quotes, backslashes
 * and control characters.
 */
#include "json/debug_quote.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "json/utf8.hpp"

namespace corvane::json {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = decode_utf8_at(text, i);
    if (!decoded) {
      // Only one byte is skipped, so decoding resumes at the very next one and each undecodable
      // byte gets its own escape.
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    const char32_t cp = decoded->code;
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text.substr(i, decoded->length));
        }
    }
    i += decoded->length;
  }
  out += '"';
  return out;
}

}  // namespace corvane::json
