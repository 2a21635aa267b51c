#pragma once
// The quoted form in which outside text appears inside an error or status text on the console.
#include <string>
#include <string_view>

namespace corvane::json {

// A text in double quotes with \\, \", \n, \r, \t, \0 escaped and every other control character (C0, DEL and C1)
// as \u{hex}; bytes that are not UTF-8 become \u{fffd}, so no raw control byte reaches a terminal.
std::string debug_quoted(std::string_view text);

}  // namespace corvane::json
