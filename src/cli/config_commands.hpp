#pragma once
// The configuration commands: configure, get, set, list (ls) and path. Each returns the process exit status.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/secret_mask.hpp"
#include "platform/stdio_output.hpp"

namespace corvane::cli {

// Where a command reads and writes. `in_is_terminal` turns off the echo of typed API keys; the echo is switched on
// the descriptor `terminal_fd`, which must be the one behind `in`.
struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool in_is_terminal = false;
  int terminal_fd = 0;
  // What became of the writes to `out` when it is the process's standard output; nullptr for other streams.
  const platform::StdioOutputBuffer* out_record = nullptr;
};

// The process's standard streams, with `in_is_terminal` from isatty(0). `out` writes through C's stdout as
// std::cout does, and its `out_record` knows when standard output was closed at start.
Console standard_console();

using gateway::mask_key;

// "[+]digits" with a value of at most 65535; leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Prompts for a key (its current value masked) and returns the trimmed answer, or the current value (or "") when the
// answer is empty. Typed text is not echoed when the console's input is a terminal.
std::string prompt_key(Console& console, std::string_view label, const std::optional<std::string>& current);

// Prompts for a setting (its current value shown in full) and returns the trimmed answer or the current value.
std::string prompt_setting(Console& console, std::string_view label, std::string_view current);

int run_configure(Console& console);
int run_get(Console& console, std::string_view key);
int run_set(Console& console, std::string_view key, std::string_view value);
int run_list(Console& console);
int run_path(Console& console);

}  // namespace corvane::cli
