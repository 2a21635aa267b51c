#pragma once
// Console helpers: the filter for outside text shown on the console, and ending the process at once.
#include <string>
#include <string_view>

namespace corvane::cli {

// Makes outside text safe to print: tab, line feed and printable characters pass unchanged, a carriage
// return becomes "\r", every other control character (U+0000..U+001F, U+007F..U+009F) becomes "\u{..}" in
// lower-case hex without leading zeros. Bytes that are not valid UTF-8 become U+FFFD, so a stray byte can
// never reach the terminal as an 8-bit control sequence.
std::string escape_control_chars(std::string_view text);

// The stricter form for text a remote server sent that is shown inside one of our lines: tab and line feed are
// escaped too ("\u{9}", "\u{a}"), so the text can never start a line of its own (a fake prompt, say).
std::string escape_server_text(std::string_view text);

// Flushes both standard streams and ends the process with `status` at once, without unwinding or running
// destructors of objects still in use by other threads (tasks still running are abandoned on purpose).
[[noreturn]] void exit_now(int status);

}  // namespace corvane::cli
