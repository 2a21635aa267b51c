#pragma once
// The console line reader of the interactive chat: one line typed at a terminal, read in raw mode so that the
// program itself echoes keys, erases whole characters and sees Ctrl-C and Ctrl-D as keys.
#include <optional>
#include <ostream>
#include <string>

namespace corvane::cli {

// Switches the terminal `fd` to raw mode for one line, reads it, and restores the terminal settings on every
// way out (return, exception, and SIGINT, SIGTERM, SIGHUP or SIGQUIT, which are re-raised after the restore).
// Returns the line trimmed of white space at both ends, or nothing for Ctrl-C, Ctrl-D, a terminal that cannot be
// put into raw mode, and a failed read. Writes no prompt.
std::optional<std::string> read_chat_line(int fd, std::ostream& out);

// The key loop of read_chat_line without touching the terminal mode: reads key bytes from `fd` until Enter,
// Ctrl-C, Ctrl-D or a failed read (end of input included). Enter is "\r" or "\n"; Backspace is DEL or ^H.
// Printable characters are echoed to `out`; escape sequences (arrows, function keys, Alt+key), Tab, other
// control keys and bytes that are not UTF-8 are ignored.
std::optional<std::string> read_line_keys(int fd, std::ostream& out);

}  // namespace corvane::cli
