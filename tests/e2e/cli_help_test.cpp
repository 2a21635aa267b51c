// Runs the built binary and checks what it writes on each stream and the status it ends with.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "e2e/run_binary.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::Finished;

// The binary with an empty HOME and nothing else in its environment.
Finished run_binary(const std::vector<std::string>& rest) {
  // Lives until this function returns, so the directory exists for the whole run of the child.
  // Each call gets a new one, and no settings carry over between cases.
  corvane::test_support::TempDir home;
  return corvane::test_support::run_binary(rest, {"HOME=" + home.path().string()});
}

using corvane::cli::full_help_text;
using corvane::cli::usage_text;

TEST(CliBinary, FullHelpOnStandardErrorWithStatusZero) {
  // The first entry is an empty argument list: running the binary with nothing at all must act
  // just like asking for help.
  for (const auto& rest : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    const Finished r = run_binary(rest);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, full_help_text());
  }
}

// Usage that was asked for goes to standard output, whereas the full help above goes to standard
// error. The cases also cover an alias ("ls" prints the usage of "list"), a command that prints
// its usage when given alone, and a help flag that follows another argument.
TEST(CliBinary, CommandUsageOnStandardOutputWithStatusZero) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"proxy", "-h"}, "proxy"},
      {{"chat", "--help"}, "chat"},
      {{"ls", "-h"}, "list"},
      {{"docker"}, "docker"},
      {{"logout", "chatgpt", "--help"}, "logout"},
  };
  for (const auto& [rest, word] : cases) {
    const Finished r = run_binary(rest);
    EXPECT_EQ(r.status, 0) << word;
    // The result of usage_text is dereferenced unchecked, so the second member of a case must be a
    // name it knows. The binary adds the final newline.
    EXPECT_EQ(r.out, std::string(*usage_text(word)) + "\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST(CliBinary, RejectedCommandLinesExitTwoWithTheMessageOnStandardError) {
  // The cases sit at the edges of the rules: 65536 is one above the highest port, "localhost" is a
  // name and not an address, and a help flag with something after it is no longer a request for
  // help. Arguments are counted from 1 after the program name, so the bad byte following "get" is
  // argument 2.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"bogus"}, "unknown command: bogus"},
      {{"proxy", "--port", "65536"}, "--port must be an integer from 0 to 65535"},
      {{"proxy", "--host", "localhost"}, "--host must be an IPv4 or IPv6 address"},
      {{"gateway", "--managed"}, "unknown argument for gateway: --managed"},
      {{"logout", "chatgpt", "--status"}, "Usage: corvane logout chatgpt"},
      {{"set", "--help", "x"}, "Usage: corvane set <key> <value>"},
      {{"docker", "start", "-p"}, "--port requires a value"},
      {{"get", "\xFF"}, "argument 2 is not valid UTF-8 text"},
  };
  for (const auto& [rest, message] : cases) {
    const Finished r = run_binary(rest);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "") << message;
    // An exact match, so nothing but the message and one newline may be written.
    EXPECT_EQ(r.err, message + "\n");
  }
}

// Status 1 sets this apart from the rejected command lines, which end with 2: the arguments are
// accepted here, but the feature is absent.
TEST(CliBinary, GatewayIsNotBuiltInAndExitsOne) {
  const Finished r = run_binary({"gateway", "--port", "3000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gateway is not available: corvane must be built with the gateway feature enabled\n");
}

// The test script reads its arguments before it installs or builds anything. It runs with an empty PATH, so a
// script that went on to set up, build or test would fail on its first tool and say so on standard error.
TEST(TestScript, AnswersItsUsageAndRunsNothingElse) {
  corvane::test_support::TempDir no_tools;
  const std::string script = CORVANE_SOURCE_DIR "/scripts/test";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_err;
  };
  // Help counts after a valid option, but an unknown option in front of it wins, so "-x --help"
  // ends with 2. Rejected calls print the usage on standard error, the others on standard output.
  const std::vector<Case> cases = {
      {{"--help"}, 0, false},          {{"-h"}, 0, false},        {{"--sanitize", "-h"}, 0, false},
      {{"--sanitise"}, 2, true},       {{"-x", "--help"}, 2, true}, {{"--sanitize", "extra"}, 2, true},
  };
  std::string usage;
  for (const auto& c : cases) {
    // The script path comes first because bash takes its first argument as the file to run and
    // hands the rest to it.
    std::vector<std::string> rest = {script};
    rest.insert(rest.end(), c.args.begin(), c.args.end());
    // Bash is named by its full path, since the empty PATH offers no way to find it.
    const Finished r = corvane::test_support::run_program("/bin/bash", rest, {"PATH=" + no_tools.path().string()});
    // Picks the stream that should hold the usage and the one that should stay empty, so one set
    // of checks serves both kinds of case.
    const std::string& text = c.usage_on_err ? r.err : r.out;
    const std::string& other = c.usage_on_err ? r.out : r.err;
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
    EXPECT_TRUE(text.starts_with("Usage: bash scripts/test [--sanitize]\n")) << text;
    EXPECT_NE(text.find("\n  bash scripts/test   "), std::string::npos) << text;
    EXPECT_NE(text.find("\n  bash scripts/test --sanitize "), std::string::npos) << text;
    EXPECT_EQ(other, "") << c.args[0];
    // The first case sets the reference text and the later ones must equal it. A rejected call
    // therefore prints exactly the usage, with no extra line about what was wrong.
    if (usage.empty()) usage = text;
    EXPECT_EQ(text, usage) << c.args[0];
  }
}

}  // namespace
