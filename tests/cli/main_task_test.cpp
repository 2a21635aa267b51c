/*
 * Runs whole command lines through main_task and checks the exit status and the exact text on both
 * output streams. The run helper drives the coroutine on its own io_context with string streams as
 * the console, and returns after the context has no work left. The fixture moves HOME to an empty
 * folder, so the results do not depend on the configuration of whoever runs the tests. Status 0
 * stands for success or help, 1 for a command that failed and 2 for a rejected command line.
 */
#include "cli/main_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/command_line.hpp"
#include "platform/env.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

struct Outcome {
  // Stays at -1 if the task never completes, a value that none of the tests expects.
  int status = -1;
  std::string out;
  std::string err;
};

// Takes the arguments without the program name, which is put in front as argument 0. In {"set",
// "openai", key} the key is therefore argument 3, the number seen in the UTF-8 message.
Outcome run(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "corvane");
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  Outcome result;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, main_task(std::move(rest), Console{in, out, err}), [&](std::exception_ptr e, int status) {
    // Thrown inside the handler, the exception leaves through io.run() and fails the calling test.
    if (e) std::rethrow_exception(e);
    result.status = status;
  });
  io.run();
  result.out = out.str();
  result.err = err.str();
  return result;
}

// Commands may read the configuration file: point HOME at an empty folder for every test here.
class MainTask : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so the old value is kept for TearDown. An
    // optional tells an unset HOME from an empty one, and TearDown restores either state.
    saved_home_ = platform::env_get("HOME");
    platform::env_set("HOME", home_.path().string());
  }
  void TearDown() override {
    if (saved_home_) {
      platform::env_set("HOME", *saved_home_);
    } else {
      platform::env_unset("HOME");
    }
  }
  test_support::TempDir home_;
  std::optional<std::string> saved_home_;
};

TEST_F(MainTask, FullHelpOnStandardError) {
  const std::string help(full_help_text());
  for (const auto& rest : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}, {"help", "-h"},
                                                                 {"--help", "--help"}}) {
    const Outcome r = run(rest);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, help);
  }
}

// word is the name under which the usage text is looked up, not what was typed: ls shows the text
// of list. A help flag after other arguments still wins, and docker without a subcommand shows its
// usage as well.
TEST_F(MainTask, UsageTextOnStandardOutput) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"chat", "--help"}, "chat"},           {{"proxy", "-h"}, "proxy"},
      {{"ls", "--help"}, "list"},             {{"list", "-h"}, "list"},
      {{"docker"}, "docker"},                 {{"docker", "help"}, "docker"},
      {{"docker", "start", "-h"}, "docker"},  {{"set", "--help"}, "set"},
      {{"login", "chatgpt", "-h"}, "login"},  {{"gateway", "--port", "1", "-h"}, "gateway"},
      {{"models", "--all", "--help"}, "models"},
  };
  for (const auto& [rest, word] : cases) {
    const Outcome r = run(rest);
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, std::string(*usage_text(word)) + "\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST_F(MainTask, RejectedCommandLineWritesOnlyTheMessage) {
  const Outcome r = run({"proxy", "--managed", "--port", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "--managed selects its own loopback port and cannot be combined with --host or --port\n");

  const Outcome unknown = run({"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "unknown command: frobnicate\n");
}

// The message names only the position, because the argument may be a key that must not reach the
// terminal or a log.
TEST_F(MainTask, ArgumentThatIsNotUtf8IsRefusedWithoutEchoingIt) {
  const Outcome r = run({"set", "openai", "sk-\xFF\xFEsecret"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "argument 3 is not valid UTF-8 text\n");
}

TEST_F(MainTask, GatewayIsNotBuiltIn) {
  const Outcome r = run({"gateway", "--host", "127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gateway is not available: corvane must be built with the gateway feature enabled\n");
}

TEST_F(MainTask, PathIsDispatchedToTheConfigurationCommand) {
  const Outcome r = run({"path"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (home_.path() / ".corvane" / "config.toml").string() + "\n");
  EXPECT_EQ(r.err, "");
}

// The keys of the file are exported before gateway runs, so its warning comes first; the file is never read
// for a rejected command line.
TEST_F(MainTask, ConfigurationIsReadOnlyForCommandsThatExportKeys) {
  std::filesystem::create_directories(home_.path() / ".corvane");
  {
    std::ofstream bad(home_.path() / ".corvane" / "config.toml");
    bad << "[keys\n";
  }
  // The unclosed table header makes the file unreadable as TOML. That yields a warning on standard
  // error, and the command still runs and gives its own status.
  const Outcome gateway = run({"gateway"});
  EXPECT_EQ(gateway.status, 1);
  EXPECT_THAT(gateway.err, ::testing::HasSubstr("config.toml"));
  EXPECT_THAT(gateway.err, ::testing::EndsWith(
                               "\ngateway is not available: corvane must be built with the gateway feature enabled\n"));

  const Outcome rejected = run({"gateway", "--bogus"});
  EXPECT_EQ(rejected.status, 2);
  // An exact match: the broken file is still there, so reading it would have put a warning in
  // front.
  EXPECT_EQ(rejected.err, "unknown argument for gateway: --bogus\n");
}

}  // namespace
}  // namespace corvane::cli
