#include "cli/commands.hpp"

#include <array>
#include <ostream>

#include <fmt/format.h>

#include "cli/chat.hpp"
#include "cli/config_commands.hpp"
#include "cli/console.hpp"
#include "cli/docker_command.hpp"
#include "cli/login_command.hpp"
#include "cli/models_command.hpp"
#include "cli/proxy_command.hpp"

namespace corvane::cli {
namespace {

using boost::asio::awaitable;

awaitable<int> run_full_help(CommandContext context) {
  print_full_help(context.console.err);
  co_return 0;
}

// The gateway is a separate feature that this program is not built with; the options the parser accepted for
// it are not used.
awaitable<int> run_gateway_command(CommandContext context) {
  context.console.err << "gateway is not available: corvane must be built with the gateway feature enabled\n";
  co_return 1;
}

// The configuration commands work on the file alone; the parser has checked that get has its key and set its key
// and value. Those whose work is what they print fail when it could not be written.
awaitable<int> list_command(CommandContext context) {
  co_return finish_output(context.console, run_list(context.console));
}
awaitable<int> get_command(CommandContext context) {
  co_return finish_output(context.console, run_get(context.console, context.args[2]));
}
awaitable<int> set_command(CommandContext context) {
  co_return run_set(context.console, context.args[2], context.args[3]);
}
awaitable<int> path_command(CommandContext context) {
  co_return finish_output(context.console, run_path(context.console));
}
awaitable<int> configure_command(CommandContext context) { co_return run_configure(context.console); }

// The parser has refused every docker subcommand but build, start, stop, status and logs, and help never gets here.
awaitable<int> docker_command(CommandContext context) {
  const std::string_view subcommand = context.args.size() > 2 ? std::string_view(context.args[2]) : "help";
  const int status = run_docker(context.console, subcommand, context.args);
  co_return subcommand == "status" ? finish_output(context.console, status) : status;
}

// models exports the configuration keys itself, as its first step.
awaitable<int> models_command(CommandContext context) {
  const auto rest = context.args.subspan(2);
  const int status = co_await run_models(context.console, rest);
  co_return finish_output(context.console, status);
}

// The parser accepted only "login chatgpt" with at most "--status" after it, and "logout chatgpt".
awaitable<int> login_command(CommandContext context) {
  const bool status = context.args.size() > 3 && context.args[3] == "--status";
  const int ended = co_await run_login_command(context.console, status);
  co_return status ? finish_output(context.console, ended) : ended;
}
awaitable<int> logout_command(CommandContext context) { co_return co_await run_logout_command(context.console); }

// One line per command word; proxy, login and logout have their keys exported first.
constexpr std::array kCommands{
    CommandEntry{"help", false, run_full_help},
    CommandEntry{"-h", false, run_full_help},
    CommandEntry{"--help", false, run_full_help},
    CommandEntry{"list", false, list_command},
    CommandEntry{"ls", false, list_command},
    CommandEntry{"get", false, get_command},
    CommandEntry{"set", false, set_command},
    CommandEntry{"path", false, path_command},
    CommandEntry{"configure", false, configure_command},
    CommandEntry{"docker", false, docker_command},
    CommandEntry{"gateway", true, run_gateway_command},
    CommandEntry{"proxy", true, run_proxy_command},
    CommandEntry{"chat", true, run_chat_command},
    CommandEntry{"models", false, models_command},
    CommandEntry{"login", true, login_command},
    CommandEntry{"logout", true, logout_command},
};

}  // namespace

const CommandEntry* find_command(std::string_view word) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.word == word) return &entry;
  }
  return nullptr;
}

}  // namespace corvane::cli
