#pragma once
// The command table the main task dispatches on: one entry per command word. Wiring a command means pointing
// its entry at the command's handler.
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/command_line.hpp"
#include "cli/config_commands.hpp"  // Console

namespace corvane::cli {

// What a command is given. Everything it refers to belongs to the main task and outlives the command.
struct CommandContext {
  std::span<const std::string> args;  // the whole argument list, program name first, command word second
  const CliCommand& command;          // the parse result (proxy options, help flag)
  Console console;
  // The multi-threaded runtime for commands that serve (the proxy); empty where none was given.
  boost::asio::any_io_executor runtime{};
};

// A command's exit status: 0 lets the main task complete normally; any other value ends the process at once
// with that status (streams flushed, runtime not shut down, running tasks abandoned).
using CommandHandler = boost::asio::awaitable<int> (*)(CommandContext);

struct CommandEntry {
  std::string_view word;
  // Load config.toml and export its API keys into the environment before the command runs.
  bool exports_config_keys;
  CommandHandler run;
};

// The entry for an exact, case-sensitive command word; nullptr for words the table does not hold (the parser
// has refused those already).
const CommandEntry* find_command(std::string_view word);

}  // namespace corvane::cli
