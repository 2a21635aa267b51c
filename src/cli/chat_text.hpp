#pragma once
// Text helpers of the interactive chat: splitting at Unicode white space and lower-casing.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// The words of `text` between runs of Unicode white space; never an empty word. Invalid bytes are word bytes.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Unicode lower-casing of valid UTF-8 text (full mappings: U+0130 becomes "i" and a combining dot above).
// Invalid bytes are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace corvane::cli
