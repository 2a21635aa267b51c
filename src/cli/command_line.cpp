/*
 * Checks an argument list, program name first, against the grammar of its command word and turns
 * it into a CliCommand or a single error message. parse_command_line picks a parser by the second
 * argument, and the parsers share check_flag_arguments, option_value and parse_port_value. Errors
 * come back as text for the caller to print. Option values are stored in the result for proxy and
 * gateway alone; for other commands success means that the arguments have the right shape, so
 * their handlers can index into the list. No state is kept between calls.
 */
#include "cli/command_line.hpp"

#include <array>
#include <ostream>

#include <fmt/format.h>

#include "platform/ip_address.hpp"

namespace corvane::cli {
namespace {

// One text for all the ways a port can fail, so a lone plus, a letter and 65536 read the same to
// the user.
constexpr std::string_view kPortError = "--port must be an integer from 0 to 65535";

// Written out by hand, apart from kUsages and the parsers, so a new or renamed command has to be
// changed in all three.
constexpr std::string_view kFullHelp =
    "corvane \u2014 multi-provider LLM gateway\n"
    "\n"
    "Usage: corvane <command>\n"
    "\n"
    "Chat:\n"
    "  chat                  Interactive multi-model chat\n"
    "\n"
    "Server:\n"
    "  proxy                 Start HTTP proxy server (--host IP, --port PORT)\n"
    "  gateway               Start priority-queue gateway (--host IP, --port PORT)\n"
    "  docker start          Start proxy in Docker\n"
    "  docker stop           Stop Docker proxy\n"
    "  docker status|logs    Container status and logs\n"
    "\n"
    "Config:\n"
    "  configure             Interactive API key setup\n"
    "  login chatgpt         Sign in with ChatGPT (device code)\n"
    "  login chatgpt --status Check saved ChatGPT login\n"
    "  logout chatgpt        Remove saved ChatGPT login\n"
    "  set <key> <value>     Set a config value\n"
    "  get <key>             Get a config value\n"
    "  list                  Show all configured keys\n"
    "  models [--refresh]    List available models; refresh catalog on demand\n"
    "    --all [--json]      Show full catalog metadata (includes unconfigured providers)\n"
    "\n"
    "Get started:\n"
    "  corvane configure     Set up API keys\n"
    "  corvane chat          Start chatting\n";

struct Usage {
  std::string_view word;
  std::string_view text;
};

// usage_text searches this table from the top. ls has its own entry with the text of list, because
// the lookup compares whole words and knows no aliases.
constexpr std::array kUsages{
    Usage{"list", "Usage: corvane list"},
    Usage{"ls", "Usage: corvane list"},
    Usage{"path", "Usage: corvane path"},
    Usage{"chat", "Usage: corvane chat [--log <PATH>]"},
    Usage{"get", "Usage: corvane get <key>"},
    Usage{"set", "Usage: corvane set <key> <value>"},
    Usage{"login", "Usage: corvane login chatgpt [--status]"},
    Usage{"logout", "Usage: corvane logout chatgpt"},
    Usage{"models", "Usage: corvane models [--all] [--json] [--refresh]"},
    Usage{"configure", "Usage: corvane configure"},
    Usage{"proxy",
          "Usage: corvane proxy [--host <IP>] [--port <PORT>]\n"
          "\n"
          "CLI options override CORVANE_HOST/CORVANE_PORT and saved configuration.\n"
          "  -h, --help  Print help without starting the server"},
    Usage{"gateway",
          "Usage: corvane gateway [--host <IP>] [--port <PORT>]\n"
          "\n"
          "CLI options override CORVANE_HOST/CORVANE_PORT and saved configuration.\n"
          "  -h, --help  Print help without starting the server"},
    Usage{"docker", "Usage: corvane docker <start [--port <PORT>]|stop|status|logs [--follow]|build>"},
};

using Args = std::span<const std::string>;
using Parsed = std::expected<CliCommand, std::string>;

CliCommand with_help(bool help) {
  CliCommand command;
  command.help = help;
  return command;
}

// The optional is dereferenced without a test, so word must be in kUsages; the callers pass get,
// set, login and logout.
std::string usage_error(std::string_view word) { return std::string(*usage_text(word)); }

// The value of an option is the next entry; it must exist, be non-empty and not begin with "-" (so "-5" after
// --port counts as missing, not as a bad port).
std::optional<std::string_view> option_value(Args rest, std::size_t option_index) {
  // The view returned points into the argument list. The caller must step over the value itself,
  // or the loop would read it again as an argument.
  if (option_index + 1 >= rest.size()) return std::nullopt;
  const std::string& value = rest[option_index + 1];
  if (value.empty() || value.front() == '-') return std::nullopt;
  return value;
}

std::string requires_value(std::string_view option) { return fmt::format("{} requires a value", option); }

// With an empty allowed list just the help flags pass. An unknown argument is refused even after a
// help flag: list --help x gives an error, not help.
Parsed flags_only(Args rest, std::span<const std::string_view> allowed) {
  auto help = check_flag_arguments(rest, allowed);
  if (!help) return std::unexpected(std::move(help.error()));
  return with_help(*help);
}

// Help is recognised only as the sole argument, which pre_help has settled. Otherwise there must
// be exactly one key without a leading dash; whether that key exists is left to the command.
Parsed parse_get(Args rest, bool pre_help) {
  if (pre_help) return with_help(true);
  if (rest.size() == 1 && !rest[0].starts_with('-')) return CliCommand{};
  return std::unexpected(usage_error("get"));
}

Parsed parse_set(Args rest, bool pre_help) {
  if (pre_help) return with_help(true);
  // The key may not start with a dash, but the value may, and it may also be empty.
  if (rest.size() == 2 && !rest[0].starts_with('-')) return CliCommand{};
  return std::unexpected(usage_error("set"));
}

// Serves both words, with --status accepted after login alone. Each size test comes before the
// index it covers, so rest[1] is read only when it exists.
Parsed parse_login(std::string_view word, Args rest, bool pre_help) {
  if (pre_help) return with_help(true);
  if (rest.size() >= 1 && rest[0] == "chatgpt") {
    if (rest.size() == 1) return CliCommand{};
    if (rest.size() == 2 && is_help_flag(rest[1])) return with_help(true);
    if (rest.size() == 2 && word == "login" && rest[1] == "--status") return CliCommand{};
  }
  return std::unexpected(usage_error(word));
}

// A help flag does not end the loop, so a bad argument after it still gives an error. The --log
// path is checked but not stored in the result.
Parsed parse_chat(Args rest) {
  CliCommand command;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    if (is_help_flag(arg)) {
      command.help = true;
    } else if (arg == "--log") {
      if (!option_value(rest, i)) return std::unexpected(requires_value("--log"));
      ++i;
    } else {
      return std::unexpected(fmt::format("unknown argument for chat: {}", arg));
    }
  }
  return command;
}

// Options are taken from left to right and a repeated one replaces the earlier value. A port is
// converted where it stands, so --port x --port 80 fails on x, while a replaced host is not looked
// at. Arguments after a help flag are still checked.
Parsed parse_listen_options(std::string_view word, Args rest, bool pre_help) {
  CliCommand command = with_help(pre_help);
  ProxyOptions& options = command.proxy;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    if (is_help_flag(arg)) {
      command.help = true;
    } else if (arg == "--managed" && word == "proxy") {
      // Under gateway the same flag falls through to the unknown-argument error.
      options.managed = true;
    } else if (arg == "--host") {
      const auto value = option_value(rest, i);
      if (!value) return std::unexpected(requires_value(arg));
      options.host = std::string(*value);
      ++i;
    } else if (arg.starts_with("--host=")) {
      // Seven is the length of --host=. This form bypasses option_value, so an empty text or a
      // leading dash is left to the address check after the loop.
      options.host = arg.substr(7);
    } else if (arg == "--port" || arg == "-p") {
      const auto value = option_value(rest, i);
      if (!value) return std::unexpected(requires_value(arg));
      const auto port = parse_port_value(*value);
      if (!port) return std::unexpected(std::move(port.error()));
      options.port = *port;
      ++i;
    } else if (arg.starts_with("--port=")) {
      // The two forms report differently: --port=-5 gets here and gives the port message, while
      // --port -5 is stopped by option_value as a missing value.
      const auto port = parse_port_value(std::string_view(arg).substr(7));
      if (!port) return std::unexpected(std::move(port.error()));
      options.port = *port;
    } else {
      return std::unexpected(fmt::format("unknown argument for {}: {}", word, arg));
    }
  }
  // Only the last host is checked, and only once every argument has passed.
  if (options.host) {
    std::string_view literal = *options.host;
    // Brackets are removed from the view alone and stay in options.host, so [::1] is checked as
    // ::1. The size test comes first because front and back need a non-empty view.
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
      literal = literal.substr(1, literal.size() - 2);
    }
    if (!platform::parse_ip_literal(literal)) return std::unexpected(std::string("--host must be an IPv4 or IPv6 address"));
  }
  // Tested after the loop, so the order of the options does not matter, and by presence, so --port
  // 0 conflicts as well.
  if (options.managed && (options.host || options.port)) {
    return std::unexpected(
        std::string("--managed selects its own loopback port and cannot be combined with --host or --port"));
  }
  return command;
}

Parsed parse_docker(Args rest) {
  static constexpr std::array<std::string_view, 2> kLogsFlags{"--follow", "-f"};
  // A bare docker is read as docker help. The view points at a literal or into the argument list,
  // both of which outlast this call.
  const std::string_view sub = rest.empty() ? std::string_view("help") : std::string_view(rest[0]);
  const Args following = rest.empty() ? Args{} : rest.subspan(1);

  if (sub == "help" || is_help_flag(sub)) {
    auto parsed = flags_only(following, {});
    // The word help is not a help flag, so flags_only has not set the mark for docker or docker
    // help.
    if (parsed) parsed->help = true;
    return parsed;
  }
  if (sub == "build" || sub == "stop" || sub == "status") return flags_only(following, {});
  if (sub == "logs") return flags_only(following, kLogsFlags);
  if (sub == "start") {
    // start takes its port as a separate entry; --port=8080 ends as an unknown argument. The
    // number is checked and then dropped, so command.proxy stays empty.
    CliCommand command;
    for (std::size_t i = 0; i < following.size(); ++i) {
      const std::string& arg = following[i];
      if (is_help_flag(arg)) {
        command.help = true;
      } else if (arg == "--port" || arg == "-p") {
        const auto value = option_value(following, i);
        if (!value) return std::unexpected(requires_value("--port"));
        const auto port = parse_port_value(*value);
        if (!port) return std::unexpected(std::move(port.error()));
        ++i;
      } else {
        return std::unexpected(fmt::format("unknown argument for docker start: {}", arg));
      }
    }
    return command;
  }
  return std::unexpected(fmt::format("unknown docker command: {}", sub));
}

}  // namespace

bool is_help_flag(std::string_view arg) { return arg == "-h" || arg == "--help"; }

std::optional<std::string_view> usage_text(std::string_view command_word) {
  for (const Usage& usage : kUsages) {
    if (usage.word == command_word) return usage.text;
  }
  return std::nullopt;
}

std::string_view full_help_text() { return kFullHelp; }

void print_full_help(std::ostream& err) {
  err << kFullHelp;
  err.flush();
}

std::expected<bool, std::string> check_flag_arguments(std::span<const std::string> args,
                                                      std::span<const std::string_view> allowed) {
  bool help = false;
  for (const std::string& arg : args) {
    if (is_help_flag(arg)) {
      help = true;
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), arg) == allowed.end()) {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
  }
  return help;
}

// Builds the number digit by digit. One leading plus is dropped, so +80 gives 80, while ++80 fails
// at the second plus and a plus alone fails as empty. 0080 gives 80 too, because leading zeros
// leave the value at 0.
std::expected<std::uint16_t, std::string> parse_port_value(std::string_view text) {
  const auto fail = [] { return std::unexpected(std::string(kPortError)); };
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail();
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail();
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // 65536 is refused at its last digit, where 6553 * 10 + 6 passes the limit by one. The largest
    // value that can arise before a refusal is 655359.
    if (value > 65535) return fail();  // also keeps long runs of digits from overflowing
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<CliCommand, std::string> parse_command_line(std::span<const std::string> args) {
  // True just for a command word followed by one help flag and nothing more. The size test must
  // come first, because args[2] may not exist.
  const bool pre_help = args.size() == 3 && is_help_flag(args[2]);
  if (args.size() < 2) return CliCommand{};  // no command word: the full help
  const std::string_view word = args[1];
  // subspan(2) needs at least two entries, which the return above ensures; with exactly two, rest
  // is empty.
  const Args rest = args.subspan(2);

  static constexpr std::array<std::string_view, 3> kModelsFlags{"--all", "--json", "--refresh"};
  if (word == "help" || word == "-h" || word == "--help" || word == "list" || word == "ls" || word == "path" ||
      word == "configure") {
    // A bare help comes back with the help mark unset; the command table has its own entries for
    // the help words.
    return flags_only(rest, {});
  }
  if (word == "get") return parse_get(rest, pre_help);
  if (word == "set") return parse_set(rest, pre_help);
  if (word == "chat") return parse_chat(rest);
  if (word == "models") return flags_only(rest, kModelsFlags);
  if (word == "login" || word == "logout") return parse_login(word, rest, pre_help);
  if (word == "proxy" || word == "gateway") return parse_listen_options(word, rest, pre_help);
  if (word == "docker") return parse_docker(rest);
  return std::unexpected(fmt::format("unknown command: {}", word));
}

}  // namespace corvane::cli
