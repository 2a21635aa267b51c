// The binary started as launchers and scripts start it, with standard descriptors closed (`<&-`, `>&-`, `2>&-`): a
// closed standard input reads as its end, just as /dev/null does, and the process still ends by itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/run_binary.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::ClosedStdio;
using corvane::test_support::Finished;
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
  for (const auto& c : kClosedCases) {
    TempDir home;
    const Finished closed = run_binary({"proxy", "--managed"}, provider_env(home), std::nullopt, c.closed);
    EXPECT_EQ(closed.status, 0) << c.shell << "\n" << closed.err;
    if (!c.closed.out) {
      EXPECT_TRUE(closed.out.starts_with(R"({"protocol":"corvane-managed-v1",)")) << c.shell << "\n" << closed.out;
    }
  }
}

}  // namespace CORVANE_UNITY_ID
