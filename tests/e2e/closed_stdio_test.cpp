// The binary started as launchers and scripts start it, with standard descriptors closed (`<&-`, `>&-`, `2>&-`): a
// closed standard input reads as its end, just as /dev/null does, and the process still ends by itself; and with
// standard output where it cannot be written (closed, a full disk, a reader that has gone), where the commands
// whose work is their output fail rather than report success.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/proxy_process.hpp"
#include "e2e/run_binary.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using corvane::test_support::ChildStdio;
using corvane::test_support::ClosedStdio;
using corvane::test_support::Finished;
using corvane::test_support::OutputSink;
using corvane::test_support::ProxyProcess;
using corvane::test_support::read_file;
using corvane::test_support::run_binary;
using corvane::test_support::TempDir;

struct ClosedCase {
  const char* shell;
  ClosedStdio closed;
};
const ClosedCase kClosedCases[] = {
    {"<&-", {.in = true}},
    {"<&- >&- 2>&-", {.in = true, .out = true, .err = true}},
};

constexpr const char* kStoredKey = "sk-real-openai-key-0123456789";

std::vector<std::string> provider_env(const TempDir& home) {
  return {"HOME=" + home.path().string(), "CORVANE_CATALOG_OFFLINE=1", "OPENAI_API_KEY=sk-test-key-0123456789"};
}

// The run with descriptors closed ended as the run on /dev/null did, and wrote the same where its outputs were open.
void expect_ended_as_at_null(const Finished& closed, const Finished& at_null, const ClosedCase& c) {
  EXPECT_EQ(closed.status, at_null.status) << c.shell << "\n" << closed.err;
  if (!c.closed.out) {
    EXPECT_EQ(closed.out, at_null.out) << c.shell;
    EXPECT_EQ(closed.err, at_null.err) << c.shell;
  }
}

TEST(ClosedStdioBinary, ConfigureChangesNoStoredValue) {
  for (const auto& c : kClosedCases) {
    TempDir home;
    const std::vector<std::string> env = {"HOME=" + home.path().string()};
    const auto config = home.path() / ".corvane" / "config.toml";
    ASSERT_EQ(run_binary({"set", "openai", kStoredKey}, env).status, 0);
    ASSERT_EQ(run_binary({"set", "proxy.port", "4123"}, env).status, 0);

    const Finished at_null = run_binary({"configure"}, env);
    const std::string after_null = read_file(config);
    ASSERT_NE(after_null.find(kStoredKey), std::string::npos) << after_null;
    ASSERT_NE(after_null.find("4123"), std::string::npos) << after_null;

    const Finished closed = run_binary({"configure"}, env, std::nullopt, c.closed);
    EXPECT_EQ(read_file(config), after_null) << c.shell;
    expect_ended_as_at_null(closed, at_null, c);
  }
}

TEST(ClosedStdioBinary, ChatEndsAsAtTheEndOfItsInput) {
  for (const auto& c : kClosedCases) {
    TempDir home;
    const Finished at_null = run_binary({"chat"}, provider_env(home));
    ASSERT_TRUE(at_null.out.ends_with("  Bye!\n")) << at_null.out << at_null.err;

    const Finished closed = run_binary({"chat"}, provider_env(home), std::nullopt, c.closed);
    expect_ended_as_at_null(closed, at_null, c);
  }
}

TEST(ClosedStdioBinary, ManagedProxyAnnouncesThenStopsByItself) {
  TempDir home;
  const Finished closed = run_binary({"proxy", "--managed"}, provider_env(home), std::nullopt, {.in = true});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_TRUE(closed.out.starts_with(R"({"protocol":"corvane-managed-v1",)")) << closed.out;
}

constexpr const char* kRecordClosed = "cannot write managed proxy readiness record: standard output is closed\n";

// Nobody could ever read its port and token: it ends at once, without waiting for its input to end.
TEST(ClosedStdioBinary, ManagedProxyWithoutStandardOutputFailsAtOnce) {
  TempDir home;
  const ClosedStdio cases[] = {{.out = true}, {.in = true, .out = true}, {.in = true, .out = true, .err = true}};
  for (const ClosedStdio& closed : cases) {
    const Finished r = run_binary({"proxy", "--managed"}, provider_env(home), std::nullopt, closed);
    EXPECT_EQ(r.status, 1) << closed.in << closed.err << "\n" << r.err;
    if (closed.err) continue;
    EXPECT_TRUE(r.err.ends_with(kRecordClosed)) << r.err;
    EXPECT_EQ(r.err.find("starting on"), std::string::npos) << r.err;
  }

  // Standard input held open: only the failure can end it.
  ProxyProcess held({"proxy", "--managed"}, provider_env(home), ChildStdio{.hold_stdin = true, .no_stdout = true});
  const auto ended = held.wait(10s);
  EXPECT_EQ(ended.status, 1) << held.err();
  EXPECT_TRUE(held.err().ends_with(kRecordClosed)) << held.err();
}

// The commands whose work is their output.
const std::vector<std::vector<std::string>> kPrintingCommands = {
    {"list"},   {"get", "openai"},      {"path"},       {"models"},   {"models", "--all", "--json"},
    {"login", "chatgpt", "--status"},   {"docker", "status"},         {"proxy", "-h"},
    {"chat", "--help"},
};

std::string shown(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

TEST(ClosedStdioBinary, PrintingCommandsFailWhenTheirOutputIsLost) {
  TempDir home;
  TempDir no_tools;  // PATH: `docker status` finds no docker and says the proxy is not running
  const std::vector<std::string> env = {"HOME=" + home.path().string(), "PATH=" + no_tools.path().string(),
                                        "CORVANE_CATALOG_OFFLINE=1", "OPENAI_API_KEY=sk-test-key-0123456789"};
  for (const auto& args : kPrintingCommands) {
    const std::string name = shown(args);

    const Finished collected = run_binary(args, env);
    EXPECT_EQ(collected.status, 0) << name << collected.err;
    EXPECT_FALSE(collected.out.empty()) << name;
    EXPECT_EQ(collected.err, "") << name;

    const Finished full = run_binary(args, env, std::nullopt, {}, OutputSink::Full);
    EXPECT_EQ(full.status, 1) << name;
    EXPECT_EQ(full.err, "cannot write output: No space left on device\n") << name;

    // As command-line tools end when the reader of their pipe has gone: no signal, no word, status 1.
    const Finished gone = run_binary(args, env, std::nullopt, {}, OutputSink::GoneReader);
    EXPECT_EQ(gone.status, 1) << name << gone.err;
    EXPECT_EQ(gone.err, "") << name;

    const Finished closed = run_binary(args, env, std::nullopt, {.out = true});
    EXPECT_EQ(closed.status, 1) << name;
    EXPECT_EQ(closed.err, "cannot write output: standard output is closed\n") << name;
  }
}

// A command that fails before it prints anything has lost no output: its own message and status only.
TEST(ClosedStdioBinary, ACommandThatPrintedNothingKeepsItsOwnFailure) {
  TempDir home;
  const Finished r = run_binary({"get", "bogus"}, {"HOME=" + home.path().string()}, std::nullopt, {.out = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unknown key: bogus\n");
}

}  // namespace CORVANE_UNITY_ID
