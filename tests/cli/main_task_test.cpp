#include "cli/main_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <sstream>

#include "cli/command_line.hpp"

namespace corvane::cli {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "corvane");
  std::ostringstream out;
  std::ostringstream err;
  Outcome result;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, main_task(std::move(rest), Console{out, err}), [&](std::exception_ptr e, int status) {
    if (e) std::rethrow_exception(e);
    result.status = status;
  });
  io.run();
  result.out = out.str();
  result.err = err.str();
  return result;
}

TEST(MainTask, FullHelpOnStandardError) {
  const std::string help(full_help_text());
  for (const auto& rest : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}, {"help", "-h"},
                                                                 {"--help", "--help"}}) {
    const Outcome r = run(rest);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, help);
  }
}

TEST(MainTask, UsageTextOnStandardOutput) {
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

TEST(MainTask, RejectedCommandLineWritesOnlyTheMessage) {
  const Outcome r = run({"proxy", "--managed", "--port", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "--managed selects its own loopback port and cannot be combined with --host or --port\n");

  const Outcome unknown = run({"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "unknown command: frobnicate\n");
}

TEST(MainTask, ArgumentThatIsNotUtf8IsRefusedWithoutEchoingIt) {
  const Outcome r = run({"set", "openai", "sk-\xFF\xFEsecret"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "argument 3 is not valid UTF-8 text\n");
}

TEST(MainTask, GatewayIsNotBuiltIn) {
  const Outcome r = run({"gateway", "--host", "127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "gateway is not available: corvane must be built with the gateway feature enabled\n");
}

TEST(MainTask, CommandsNotBuiltYetSaySoAndFail) {
  for (const auto& rest : std::vector<std::vector<std::string>>{
           {"chat"}, {"proxy"}, {"login", "chatgpt"}, {"logout", "chatgpt"}, {"models"}, {"docker", "status"},
           {"configure"}, {"get", "k"}, {"set", "k", "v"}, {"list"}, {"ls"}, {"path"}}) {
    const Outcome r = run(rest);
    EXPECT_EQ(r.status, 1) << rest[0];
    EXPECT_EQ(r.out, "") << rest[0];
    EXPECT_EQ(r.err, "corvane " + rest[0] + ": this command is not available yet\n");
  }
}

}  // namespace
}  // namespace corvane::cli
