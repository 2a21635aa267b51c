/*
 * Checks how argument lists become either a CliCommand or one exact error text, and then the usage
 * and help texts themselves. Two tables drive the parser: accepted lines are compared with a whole
 * expected command, rejected ones with the whole message. An accepted command that has no help
 * request and no listen options compares equal to a default CliCommand, so list, chat and get
 * openai share one expected value. The smaller checks for ports, flags and help spellings are then
 * called directly. No state is shared, so the tests can run in any order.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

// Puts the program name in front, since the parser takes the command word from the second element.
std::vector<std::string> argv_of(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "corvane");
  return rest;
}

// Joins the arguments for failure messages and shows an empty one as '', so {"get", ""} reads get
// '' and can be told from a bare get.
std::string joined(const std::vector<std::string>& rest) {
  std::string out;
  for (const auto& a : rest) out += (out.empty() ? "" : " ") + (a.empty() ? std::string("''") : a);
  return out;
}

// The command expected when help was asked for and no listen option was given.
CliCommand help_only() {
  CliCommand c;
  c.help = true;
  return c;
}

// An empty optional means the option was not given, which differs from port 0, a valid value. The
// gateway command fills the same proxy member, so this serves both.
CliCommand listen(std::optional<std::string> host, std::optional<std::uint16_t> port, bool managed = false,
                  bool help = false) {
  CliCommand c;
  c.proxy.host = std::move(host);
  c.proxy.port = port;
  c.proxy.managed = managed;
  c.help = help;
  return c;
}

struct Accepted {
  std::vector<std::string> rest;
  CliCommand expected;
};

// A help word on its own parses as a default command with help unset; only a second help flag sets
// it. A bare docker, in contrast, already counts as a help request. Where a value is expected, -h
// can be that value: set key -h is accepted without help, while set --help asks for help.
TEST(ParseCommandLine, AcceptsEveryGrammar) {
  // When an option is repeated the last one wins: --port 1 --port=65535 gives 65535, and --host
  // bad followed by a valid address passes because only the final host is checked. Host text is
  // kept as typed, brackets included, while the port becomes a number, so 0080 gives 80. Options
  // beside a help flag are kept too, as --managed --help shows. For docker start the port is
  // checked but not stored in the proxy options, so its help case expects help alone.
  const std::vector<Accepted> cases = {
      {{}, CliCommand{}},
      {{"help"}, CliCommand{}},
      {{"-h"}, CliCommand{}},
      {{"--help"}, CliCommand{}},
      {{"help", "-h"}, help_only()},
      {{"--help", "--help"}, help_only()},
      {{"list"}, CliCommand{}},
      {{"list", "-h"}, help_only()},
      {{"ls", "--help"}, help_only()},
      {{"path", "-h", "-h"}, help_only()},
      {{"configure", "--help"}, help_only()},
      {{"get", "openai"}, CliCommand{}},
      {{"get", ""}, CliCommand{}},
      {{"get", "-h"}, help_only()},
      {{"set", "key", "value"}, CliCommand{}},
      {{"set", "key", "-h"}, CliCommand{}},
      {{"set", "key", ""}, CliCommand{}},
      {{"set", "--help"}, help_only()},
      {{"chat"}, CliCommand{}},
      {{"chat", "--help"}, help_only()},
      {{"chat", "--log", "a.jsonl"}, CliCommand{}},
      {{"chat", "--log", "a.jsonl", "--log", "b.jsonl", "-h"}, help_only()},
      {{"models"}, CliCommand{}},
      {{"models", "--json", "--all", "--refresh", "--json"}, CliCommand{}},
      {{"models", "--all", "-h"}, help_only()},
      {{"login", "chatgpt"}, CliCommand{}},
      {{"login", "chatgpt", "--status"}, CliCommand{}},
      {{"login", "chatgpt", "--help"}, help_only()},
      {{"login", "-h"}, help_only()},
      {{"logout", "chatgpt"}, CliCommand{}},
      {{"logout", "-h"}, help_only()},
      {{"logout", "chatgpt", "-h"}, help_only()},
      {{"proxy"}, CliCommand{}},
      {{"proxy", "-h"}, help_only()},
      {{"proxy", "--host=[::1]", "--port=+8080"}, listen("[::1]", 8080)},
      {{"proxy", "--host", "127.0.0.1", "-p", "0080"}, listen("127.0.0.1", 80)},
      {{"proxy", "--host", "bad", "--host", "127.0.0.1"}, listen("127.0.0.1", std::nullopt)},
      {{"proxy", "--port", "1", "--port=65535"}, listen(std::nullopt, 65535)},
      {{"proxy", "--port", "0"}, listen(std::nullopt, 0)},
      {{"proxy", "--managed"}, listen(std::nullopt, std::nullopt, true)},
      {{"proxy", "--managed", "--help"}, listen(std::nullopt, std::nullopt, true, true)},
      {{"proxy", "--host", "::ffff:10.0.0.1", "--help"}, listen("::ffff:10.0.0.1", std::nullopt, false, true)},
      {{"gateway", "--host", "0.0.0.0", "--port", "3000"}, listen("0.0.0.0", 3000)},
      {{"gateway", "--help"}, help_only()},
      {{"docker"}, help_only()},
      {{"docker", "help"}, help_only()},
      {{"docker", "-h"}, help_only()},
      {{"docker", "--help", "-h"}, help_only()},
      {{"docker", "build"}, CliCommand{}},
      {{"docker", "stop", "-h"}, help_only()},
      {{"docker", "status"}, CliCommand{}},
      {{"docker", "logs", "-f", "--follow"}, CliCommand{}},
      {{"docker", "logs", "--help"}, help_only()},
      {{"docker", "start"}, CliCommand{}},
      {{"docker", "start", "-p", "8080", "--port", "+9", "-h"}, help_only()},
  };
  for (const auto& c : cases) {
    const auto args = argv_of(c.rest);
    const auto parsed = parse_command_line(args);
    // The streamed text is evaluated only when the assertion fails, so error() is called only when
    // there is an error to read. A rejected case ends the test, while a wrong command below lets
    // the loop go on.
    ASSERT_TRUE(parsed.has_value()) << joined(c.rest) << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << joined(c.rest);
  }
}

// Here even the program name is absent, so argv_of is not used. The parser must not read a first
// element, and the result equals that of corvane help.
TEST(ParseCommandLine, EmptyArgumentListIsTheFullHelp) {
  const std::vector<std::string> none;
  const auto parsed = parse_command_line(none);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, CliCommand{});
}

struct Rejected {
  std::vector<std::string> rest;
  std::string message;
};

// The wording depends on the command. The commands get, set, login and logout answer a wrong shape
// with their usage line; list, models and most docker commands name the unknown argument; chat,
// proxy, gateway and docker start also name the command. For get and set a help flag counts only
// when it stands alone, so get -h x is a usage error.
TEST(ParseCommandLine, RejectsWithTheExactMessage) {
  const std::string port_error = "--port must be an integer from 0 to 65535";
  const std::string host_error = "--host must be an IPv4 or IPv6 address";
  const std::string managed_error =
      "--managed selects its own loopback port and cannot be combined with --host or --port";
  // A separate value that is empty or starts with a dash counts as missing, so --port -5 requires
  // a value, while --port=-1 reaches the number check and gets the range error. A port is checked
  // as it is read, so 70000 is reported before a later --bogus. The host is checked after all
  // arguments, so there --bogus is reported first. The host check in turn comes before the
  // --managed conflict. In docker start the = form is unknown, and a missing value after -p is
  // reported under --port.
  const std::vector<Rejected> cases = {
      {{"bogus"}, "unknown command: bogus"},
      {{""}, "unknown command: "},
      {{"LIST"}, "unknown command: LIST"},
      {{"--version"}, "unknown command: --version"},
      {{"list", "extra"}, "unknown argument: extra"},
      {{"ls", "-h", "extra"}, "unknown argument: extra"},
      {{"help", "list"}, "unknown argument: list"},
      {{"path", "--all"}, "unknown argument: --all"},
      {{"configure", "-H"}, "unknown argument: -H"},
      {{"get"}, "Usage: corvane get <key>"},
      {{"get", "--key"}, "Usage: corvane get <key>"},
      {{"get", "a", "b"}, "Usage: corvane get <key>"},
      {{"get", "-h", "x"}, "Usage: corvane get <key>"},
      {{"set", "key"}, "Usage: corvane set <key> <value>"},
      {{"set", "a", "b", "c"}, "Usage: corvane set <key> <value>"},
      {{"set", "--help", "x"}, "Usage: corvane set <key> <value>"},
      {{"set", "-k", "v"}, "Usage: corvane set <key> <value>"},
      {{"login"}, "Usage: corvane login chatgpt [--status]"},
      {{"login", "--status"}, "Usage: corvane login chatgpt [--status]"},
      {{"login", "chatgpt", "--status", "extra"}, "Usage: corvane login chatgpt [--status]"},
      {{"login", "openai"}, "Usage: corvane login chatgpt [--status]"},
      {{"login", "chatgpt", "--status", "-h"}, "Usage: corvane login chatgpt [--status]"},
      {{"logout"}, "Usage: corvane logout chatgpt"},
      {{"logout", "chatgpt", "--status"}, "Usage: corvane logout chatgpt"},
      {{"logout", "chatgpt", "chatgpt"}, "Usage: corvane logout chatgpt"},
      {{"chat", "--log"}, "--log requires a value"},
      {{"chat", "--log", "--help"}, "--log requires a value"},
      {{"chat", "--log", ""}, "--log requires a value"},
      {{"chat", "--log=a.jsonl"}, "unknown argument for chat: --log=a.jsonl"},
      {{"chat", "gpt-4o"}, "unknown argument for chat: gpt-4o"},
      {{"models", "--verbose"}, "unknown argument: --verbose"},
      {{"models", "--all", "all"}, "unknown argument: all"},
      {{"proxy", "--port", "65536"}, port_error},
      {{"proxy", "-p", "12a"}, port_error},
      {{"proxy", "--port="}, port_error},
      {{"proxy", "--port=+"}, port_error},
      {{"proxy", "--port=-1"}, port_error},
      {{"proxy", "--port", "99999999999999999999"}, port_error},
      {{"proxy", "-p"}, "-p requires a value"},
      {{"proxy", "--port"}, "--port requires a value"},
      {{"proxy", "--port", "-5"}, "--port requires a value"},
      {{"proxy", "--host"}, "--host requires a value"},
      {{"proxy", "--host", "-1"}, "--host requires a value"},
      {{"proxy", "--host", ""}, "--host requires a value"},
      {{"proxy", "--host", "999.1.1.1"}, host_error},
      {{"proxy", "--host", "01.2.3.4"}, host_error},
      {{"proxy", "--host", "localhost"}, host_error},
      {{"proxy", "--host="}, host_error},
      {{"proxy", "--host=[]"}, host_error},
      {{"proxy", "--host", "[::1"}, host_error},
      {{"proxy", "--host", "fe80::1%eth0"}, host_error},
      {{"proxy", "--host", " 127.0.0.1"}, host_error},
      {{"proxy", "--host", "127.0.0.1", "--host", "bad"}, host_error},
      {{"proxy", "--managed", "--port", "0"}, managed_error},
      {{"proxy", "--host", "::1", "--managed"}, managed_error},
      {{"proxy", "--managed", "--host", "bad"}, host_error},
      {{"proxy", "--host", "1.2.3.4", "--bogus"}, "unknown argument for proxy: --bogus"},
      {{"proxy", "--host", "bad", "--bogus"}, "unknown argument for proxy: --bogus"},
      {{"proxy", "--port", "70000", "--bogus"}, port_error},
      {{"proxy", "--hostname", "x"}, "unknown argument for proxy: --hostname"},
      {{"proxy", "-P", "80"}, "unknown argument for proxy: -P"},
      {{"gateway", "--managed"}, "unknown argument for gateway: --managed"},
      {{"gateway", "--port", "x"}, port_error},
      {{"docker", "restart"}, "unknown docker command: restart"},
      {{"docker", ""}, "unknown docker command: "},
      {{"docker", "logs", "--tail"}, "unknown argument: --tail"},
      {{"docker", "build", "--no-cache"}, "unknown argument: --no-cache"},
      {{"docker", "help", "x"}, "unknown argument: x"},
      {{"docker", "start", "-p", "8080", "--port=9"}, "unknown argument for docker start: --port=9"},
      {{"docker", "start", "-p"}, "--port requires a value"},
      {{"docker", "start", "--port", "-1"}, "--port requires a value"},
      {{"docker", "start", "-p", "65536"}, port_error},
      {{"docker", "start", "--follow"}, "unknown argument for docker start: --follow"},
  };
  for (const auto& c : cases) {
    const auto args = argv_of(c.rest);
    const auto parsed = parse_command_line(args);
    // Reading error() on a result that holds a value is undefined, so an accepted line has to end
    // the test here.
    ASSERT_FALSE(parsed.has_value()) << joined(c.rest);
    EXPECT_EQ(parsed.error(), c.message) << joined(c.rest);
  }
}

// A port is ASCII decimal digits with at most one leading plus, and no spaces, minus or hex
// prefix. Leading zeros are allowed at any length shown here, so the range check must rest on the
// value and not on the number of digits. The last entry, 4294967376, is 2^32 + 80 and would pass
// as port 80 if the sum wrapped at 32 bits.
TEST(ParsePortValue, Table) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"0", 0},       {"80", 80},       {"0080", 80},      {"+8080", 8080},  {"65535", 65535},
      {"+0", 0},      {"000000000065535", 65535},          {"65536", std::nullopt},
      {"", std::nullopt},   {"+", std::nullopt},   {"-", std::nullopt},   {"-1", std::nullopt},
      {"++1", std::nullopt}, {"1 ", std::nullopt}, {" 1", std::nullopt},  {"0x10", std::nullopt},
      {"１", std::nullopt},  {"4294967376", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto port = parse_port_value(text);
    // This asks whether a port is expected at all, not whether it is nonzero, so the entries for
    // port 0 take the accepting branch.
    if (expected) {
      ASSERT_TRUE(port.has_value()) << text;
      EXPECT_EQ(*port, *expected) << text;
    } else {
      ASSERT_FALSE(port.has_value()) << text;
      EXPECT_EQ(port.error(), "--port must be an integer from 0 to 65535") << text;
    }
  }
}

// The result has three outcomes: true when a help flag was seen, false when there was none, and an
// error for the first unknown argument. Help flags are accepted without being in the allowed list,
// and repeats are fine.
TEST(CheckFlagArguments, HelpAllowedAndFirstUnknown) {
  const std::vector<std::string_view> allowed = {"--all"};
  const std::vector<std::string> ok = {"--all", "-h", "--all"};
  EXPECT_EQ(check_flag_arguments(ok, allowed), true);
  const std::vector<std::string> no_help = {"--all"};
  EXPECT_EQ(check_flag_arguments(no_help, allowed), false);
  // An expected equals a plain bool only if it holds that value, so an error could not pass for
  // false here.
  EXPECT_EQ(check_flag_arguments({}, allowed), false);
  const std::vector<std::string> bad = {"--help", "x", "y"};
  // An earlier help flag does not end the check: x is still refused, and y is not mentioned
  // because the first unknown argument decides.
  EXPECT_EQ(check_flag_arguments(bad, allowed), std::unexpected(std::string("unknown argument: x")));
}

// The match is exact, including case and the number of dashes; "--help=" with an empty value is
// not help.
TEST(IsHelpFlag, OnlyTheTwoSpellings) {
  EXPECT_TRUE(is_help_flag("-h"));
  EXPECT_TRUE(is_help_flag("--help"));
  for (const char* no : {"-help", "--h", "-H", "help", "--help=", ""}) EXPECT_FALSE(is_help_flag(no)) << no;
}

// The alias ls gives the usage line of list, so the text shows the main name and not the word
// typed.
TEST(UsageText, EveryCommandWord) {
  // proxy and gateway differ only in the command name before this shared tail.
  const std::string listen_tail =
      " [--host <IP>] [--port <PORT>]\n\nCLI options override CORVANE_HOST/CORVANE_PORT and saved "
      "configuration.\n  -h, --help  Print help without starting the server";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"list", "Usage: corvane list"},
      {"ls", "Usage: corvane list"},
      {"path", "Usage: corvane path"},
      {"chat", "Usage: corvane chat [--log <PATH>]"},
      {"get", "Usage: corvane get <key>"},
      {"set", "Usage: corvane set <key> <value>"},
      {"login", "Usage: corvane login chatgpt [--status]"},
      {"logout", "Usage: corvane logout chatgpt"},
      {"models", "Usage: corvane models [--all] [--json] [--refresh]"},
      {"configure", "Usage: corvane configure"},
      {"proxy", "Usage: corvane proxy" + listen_tail},
      {"gateway", "Usage: corvane gateway" + listen_tail},
      {"docker", "Usage: corvane docker <start [--port <PORT>]|stop|status|logs [--follow]|build>"},
  };
  for (const auto& [word, text] : cases) {
    const auto usage = usage_text(word);
    ASSERT_TRUE(usage.has_value()) << word;
    EXPECT_EQ(*usage, text) << word;
  }
  // The help spellings have no usage line of their own, and neither does a command in capitals,
  // since matching is case-sensitive.
  for (const char* none : {"help", "-h", "--help", "", "LIST", "unknown"}) EXPECT_FALSE(usage_text(none)) << none;
}

TEST(FullHelp, ExactText) {
  // The bytes E2 80 94 are the UTF-8 form of the dash in the title. The text ends with its own
  // line break.
  const std::string expected =
      "corvane \xE2\x80\x94 multi-provider LLM gateway\n"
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
  EXPECT_EQ(full_help_text(), expected);
  std::ostringstream err;
  // Printing must add nothing, not even a final line break, so the stream has to hold exactly the
  // same text.
  print_full_help(err);
  EXPECT_EQ(err.str(), expected);
}

// Independent of the literal above: 28 lines, and every indented entry's description starts at the 25th
// character (the 26th on the one line whose entry is too long).
TEST(FullHelp, LayoutOfTheEntries) {
  const std::string text(full_help_text());
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 28u);
  // getline yields the same 28 lines with or without a final line break, so that break needs a
  // check of its own.
  ASSERT_EQ(text.back(), '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.starts_with("  ")) continue;
    // Index 17 is the "login chatgpt --status" line. Its two spaces and 22 characters fill all 24
    // columns, so the separating space pushes the description to index 25. Adding or removing a
    // line above it moves this index.
    const std::size_t column = i == 17 ? 25 : 24;
    // This guards the two character reads below, as indexing beyond the end of a string is
    // undefined.
    ASSERT_GT(line.size(), column) << line;
    // A space just before the column and another character on it together show that the
    // description starts exactly there.
    EXPECT_EQ(line[column - 1], ' ') << line;
    EXPECT_NE(line[column], ' ') << line;
  }
}

}  // namespace
}  // namespace corvane::cli
