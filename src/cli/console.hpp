#pragma once
// Console helpers: the filter for outside text shown on the console, the end of a command whose work is its output,
// and ending the process at once.
#include <string>
#include <string_view>

namespace corvane::cli {

struct Console;

// Makes outside text safe to print: tab, line feed and printable characters pass unchanged, a carriage
// return becomes "\r", every other control character (U+0000..U+001F, U+007F..U+009F) becomes "\u{..}" in
// lower-case hex without leading zeros. Bytes that are not valid UTF-8 become U+FFFD, so a stray byte can
// never reach the terminal as an 8-bit control sequence.
std::string escape_control_chars(std::string_view text);

// The stricter form for text a remote server sent that is shown inside one of our lines: tab and line feed are
// escaped too ("\u{9}", "\u{a}"), so the text can never start a line of its own (a fake prompt, say).
std::string escape_server_text(std::string_view text);

// The end of a command whose work is its output (list, get, models, a usage text...): flushes `console.out` and
// returns `status`, or 1 in place of 0 when a write or the flush failed. The failure is told in one line on
// `console.err` ("cannot write output: No space left on device", "...: standard output is closed"), except for a
// reader that has gone (a broken pipe), which command-line tools end on without a word.
int finish_output(Console& console, int status);

// Flushes both standard streams and ends the process with `status` at once, without unwinding or running
// destructors of objects still in use by other threads (tasks still running are abandoned on purpose).
[[noreturn]] void exit_now(int status);

}  // namespace corvane::cli
