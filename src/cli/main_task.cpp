#include "cli/main_task.hpp"

#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "config/file.hpp"
#include "json/utf8.hpp"

namespace corvane::cli {

using namespace corvane::config;  // the configuration file and its records

std::vector<std::string> collect_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

boost::asio::awaitable<int> main_task(std::vector<std::string> args, Console console,
                                      boost::asio::any_io_executor runtime) {
  // Every argument is read as text. One that is not UTF-8 is refused by position only: echoing it could put a
  // secret (a key given to `set`) or raw terminal bytes on the console. The program name is never read.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!json::is_valid_utf8(args[i])) {
      console.err << fmt::format("argument {} is not valid UTF-8 text\n", i);
      co_return 2;
    }
  }

  // Nothing else runs before the command line has passed: no configuration file is read, nothing is written
  // to standard output.
  const auto parsed = parse_command_line(args);
  if (!parsed) {
    console.err << parsed.error() << '\n';
    co_return 2;
  }
  const CliCommand& command = *parsed;

  if (command.help) {
    const std::string_view word = args.size() >= 2 ? std::string_view(args[1]) : std::string_view("help");
    if (const auto usage = usage_text(word)) {
      console.out << *usage << '\n';
      co_return finish_output(console, 0);
    }
    print_full_help(console.err);
    co_return 0;
  }
  if (args.size() < 2) {
    print_full_help(console.err);
    co_return 0;
  }

  const CommandEntry* entry = find_command(args[1]);
  if (entry == nullptr) {
    // The parser refuses every word outside the table; this only guards against the two drifting apart.
    console.err << fmt::format("unknown command: {}\n", args[1]);
    co_return 2;
  }
  if (entry->exports_config_keys) apply_config_keys(console.err);
  const CommandContext context{args, command, console, std::move(runtime)};
  co_return co_await entry->run(context);
}

}  // namespace corvane::cli
