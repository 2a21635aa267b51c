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
  corvane::test_support::TempDir home;
  return corvane::test_support::run_binary(rest, {"HOME=" + home.path().string()});
}

using corvane::cli::full_help_text;
using corvane::cli::usage_text;



TEST(CliBinary, FullHelpOnStandardErrorWithStatusZero) {
  for (const auto& rest : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    const Finished r = run_binary(rest);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, full_help_text());
  }
}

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
    EXPECT_EQ(r.out, std::string(*usage_text(word)) + "\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST(CliBinary, RejectedCommandLinesExitTwoWithTheMessageOnStandardError) {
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
    EXPECT_EQ(r.err, message + "\n");
  }
}

TEST(CliBinary, GatewayIsNotBuiltInAndExitsOne) {
  const Finished r = run_binary({"gateway", "--port", "3000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gateway is not available: corvane must be built with the gateway feature enabled\n");
}

}  // namespace
