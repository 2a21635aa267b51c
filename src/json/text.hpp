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
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace corvane::json
