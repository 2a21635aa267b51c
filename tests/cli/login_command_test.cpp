/*
 * Runs the ChatGPT login, status and logout commands against a mock issuer and a token file in a
 * temporary folder. The fixture points auth at both and fixes the token clock, so that expiry
 * depends on the numbers in the file and not on the day of the run. Each test then sets up issuer
 * replies or a file, runs one command on the client's io_context, and checks the result, the
 * console text and what is left on disk.
 */
#include "cli/login_command.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/client_fixture.hpp"
#include "test_support/mock_issuer.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::cli {
namespace {

namespace chatgpt = providers::chatgpt;
using namespace std::chrono_literals;

// Seconds since the epoch that the token clock reports during a test; the expiry times below are
// offsets from it.
constexpr std::uint64_t kNow = 1'000'000'000;

class LoginCommand : public client::testing::ClientFixture {
 protected:
  // The clock override is shared beyond this fixture, which is why TearDown has to clear it again.
  // oauth_client fills in auth first; the issuer and client are replaced afterwards, so requests
  // go to the mock.
  void SetUp() override {
    chatgpt::set_token_clock_override(json::UtcTime(std::chrono::seconds(kNow)));
    auth = chatgpt::oauth_client(dir.path() / "chatgpt" / "auth.json");
    auth.issuer = issuer.base();
    auth.client = client();
  }
  void TearDown() override { chatgpt::set_token_clock_override(std::nullopt); }

  providers::GatewayResult<void> login(bool status) { return run(run_login(console, status, auth, options)); }
  // lock_timeout bounds the wait for the lock file, not the whole command.
  providers::GatewayResult<void> logout(std::chrono::steady_clock::duration lock_timeout) {
    return run(run_logout(console, auth, lock_timeout));
  }
  // The lock is a separate file beside the token file, auth.json.lock, so removing the token file
  // leaves it in place.
  std::filesystem::path lock_path() const {
    std::filesystem::path path = auth.token_path;
    path += ".lock";
    return path;
  }
  void write_file(std::string_view text) {
    std::filesystem::create_directories(auth.token_path.parent_path());
    std::ofstream(auth.token_path) << text;
  }

  test_support::TempDir dir;
  test_support::MockIssuer issuer;
  chatgpt::ChatgptAuth auth;
  chatgpt::DeviceLoginOptions options;
  // Declared before console, which is built from these streams; members are initialised in order
  // of declaration.
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  Console console{in, out, err};
};

// A 403 from the token endpoint means the user has not confirmed yet, so login keeps polling until
// the 300 ms are over and reports 408.
TEST_F(LoginCommand, DeadlineAbandonsTheWaitingCompletion) {
  issuer.on("/api/accounts/deviceauth/usercode", {{200, R"({"device_auth_id":"d1","user_code":"C-1"})", ""}});
  issuer.on("/api/accounts/deviceauth/token", {{403, "{}", ""}});
  options.login_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto result = login(false);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "provider error (408): ChatGPT: device login timed out; run `corvane login chatgpt` again");
  // The 5 s pause between polls was cut short by the deadline.
  EXPECT_LT(took, 4s);
  EXPECT_EQ(err.str(), "Open " + issuer.base() +
                           "/codex/device and enter code: C-1\nWaiting for ChatGPT sign-in (up to 15 minutes)...\n");
  EXPECT_EQ(out.str(), "");
  // One request for the user code and one poll; the second poll would have come after the pause.
  EXPECT_EQ(issuer.paths().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(auth.token_path));
}

// With a timeout of zero the user code is still fetched, but the deadline has passed before the
// first poll, so the token endpoint is not asked.
TEST_F(LoginCommand, DeadlinePassedBeforeTheCompletionStartsFailsAtOnce) {
  issuer.on("/api/accounts/deviceauth/usercode", {{200, R"({"device_auth_id":"d1","user_code":"C-1"})", ""}});
  options.login_timeout = 0s;
  auto result = login(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 408);
  EXPECT_EQ(issuer.paths(), std::vector<std::string>{"/api/accounts/deviceauth/usercode"});
}

TEST_F(LoginCommand, StatusReportsTheSavedLogin) {
  struct Case {
    std::optional<std::string> file;
    std::string line;
  };
  // A token counts as ready only with more than 60 seconds left: kNow + 61 is ready, kNow + 60 is
  // not. Past that edge a refresh token decides between "will refresh" and "has expired", and an
  // empty one counts as none. A file without expires_at is treated as due for a refresh.
  const std::string future = std::to_string(kNow + 61);
  const std::string edge = std::to_string(kNow + 60);
  const Case cases[] = {
      {std::nullopt, "Not signed in. Run `corvane login chatgpt`.\n"},
      {R"({"access_token":"a","expires_at":)" + future + "}", "ChatGPT login is ready.\n"},
      {R"({"access_token":"a","expires_at":)" + edge + R"(,"refresh_token":"r"})",
       "ChatGPT login is saved; it will refresh on the next request.\n"},
      {R"({"tokens":{"access_token":"a","refresh_token":"r"}})",
       "ChatGPT login is saved; it will refresh on the next request.\n"},
      {R"({"access_token":"a","expires_at":)" + edge + R"(,"refresh_token":""})",
       "ChatGPT login has expired. Run `corvane login chatgpt`.\n"},
  };
  for (const Case& c : cases) {
    // Each row starts without a file, which the first one needs; removing a missing file is no
    // error. The output is cleared too, since the stream would otherwise keep the lines of earlier
    // rows.
    std::filesystem::remove(auth.token_path);
    if (c.file) write_file(*c.file);
    out.str("");
    auto result = login(true);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(out.str(), c.line);
  }
  // Status answers from the file alone: it neither refreshes at the issuer nor takes the lock.
  EXPECT_TRUE(issuer.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
}

TEST_F(LoginCommand, StatusOfABrokenFileIsTheInvalidCacheError) {
  write_file("not json");
  auto result = login(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "provider error (401): ChatGPT: invalid OAuth cache " +
                                           auth.token_path.string() + "; run `corvane login chatgpt`");
  EXPECT_EQ(out.str(), "");
}

// Having nothing to remove is a success with the usual message. The folder is created because the
// lock file has to live in it.
TEST_F(LoginCommand, LogoutWithoutAFileCreatesTheFolderAndLock) {
  auto result = logout(35s);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(out.str(), "Removed the saved ChatGPT login.\n");
  EXPECT_TRUE(std::filesystem::is_directory(auth.token_path.parent_path()));
  EXPECT_TRUE(std::filesystem::exists(lock_path()));
}

TEST_F(LoginCommand, LogoutRemovesTheFileAndLeavesTheLock) {
  write_file(R"({"access_token":"a"})");
  ASSERT_TRUE(logout(35s));
  EXPECT_FALSE(std::filesystem::exists(auth.token_path));
  EXPECT_TRUE(std::filesystem::exists(lock_path()));
  // The lock was released: it can be taken again at once.
  EXPECT_TRUE(platform::FileLock::try_lock(lock_path()));
}

TEST_F(LoginCommand, LogoutGivesUpWhileAnotherHolderKeepsTheLock) {
  write_file(R"({"access_token":"a"})");
  // Taken after write_file, which creates the folder for the lock file. The variable keeps the
  // lock held while logout waits its 200 ms.
  auto held = platform::FileLock::try_lock(lock_path());
  ASSERT_TRUE(held);
  auto result = logout(200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "provider error (503): ChatGPT: OAuth cache is busy; retry shortly");
  EXPECT_TRUE(std::filesystem::exists(auth.token_path));
  EXPECT_EQ(out.str(), "");
}

TEST_F(LoginCommand, LogoutThatCannotRemoveTheFileFails) {
  // A folder in the token file's place cannot be removed as a file.
  std::filesystem::create_directories(auth.token_path / "inside");
  // The folder is not left empty because std::filesystem::remove deletes an empty folder just as
  // it does a file.
  auto result = logout(35s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "provider error (500): ChatGPT: cannot read or update the OAuth cache " + auth.token_path.string());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace corvane::cli
