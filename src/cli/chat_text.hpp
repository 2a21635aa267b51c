#pragma once
// Text helpers of the interactive chat: UTF-8 character steps, Unicode white space and lower-casing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

struct Utf8Char {
  char32_t code;
  std::size_t length;  // bytes
};

// The strict UTF-8 character at `pos`; nothing when the bytes there are not one (overlong, surrogate, truncated).
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `code`.
void append_utf8(std::string& out, char32_t code);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code);

// The words of `text` between runs of Unicode white space; never an empty word. Invalid bytes are word bytes.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Unicode lower-casing of valid UTF-8 text (full mappings: U+0130 becomes "i" and a combining dot above).
// Invalid bytes are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace corvane::cli
