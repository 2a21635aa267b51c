/*
 * Checks how ensure_fresh_tokens decides whether saved tokens are still usable and how it
 * otherwise refreshes them at a mock issuer under a lock file. The tests prepare a token file and
 * the issuer's replies, run the coroutine, and then compare the file's text, the calls the issuer
 * saw and the lock. The clock is fixed at kNow, which makes expiry exact to the second. The last
 * test starts this program a second time with two environment variables set, and shows that tasks
 * and processes share a single refresh.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "client/client_fixture.hpp"
#include "platform/env.hpp"
#include "providers/chatgpt/auth.hpp"
#include "test_support/mock_issuer.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child sees
// the variables set just before.
extern char** environ;

namespace corvane::providers::chatgpt {
namespace {

using model::Tokens;
using test_support::MockIssuer;
using namespace std::chrono_literals;

// As a date this is 2001-09-09T01:46:40Z, the last_refresh value that the wrapped case below
// expects.
constexpr std::uint64_t kNow = 1'000'000'000;
constexpr const char* kTokenPath = "/oauth/token";

// The settings a second process of this program reads to join a refresh (see SecondProcess below).
constexpr std::string_view kHelperFile = "CORVANE_TEST_REFRESH_FILE";
constexpr std::string_view kHelperIssuer = "CORVANE_TEST_REFRESH_ISSUER";

// Reads in binary so that files can be compared byte for byte. A file that cannot be opened gives
// an empty string, not an exception.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The tokens ran out 10 seconds before kNow. An empty argument leaves the refresh_token member out
// entirely, which is another case than a member holding an empty string.
std::string expired_tokens(std::string_view refresh = "r1") {
  std::string out = R"({"access_token":"a1","account_id":"acct","expires_at":)" + std::to_string(kNow - 10) +
                    R"(,"id_token":"i1")";
  if (!refresh.empty()) out += R"(,"refresh_token":")" + std::string(refresh) + "\"";
  return out + "}";
}

// The extra text is pasted in behind the 3600, so it must be empty or begin with a comma.
std::string refresh_reply(std::string_view extra = R"(,"refresh_token":"r2","id_token":"i2")") {
  return R"({"access_token":"a2","expires_in":3600)" + std::string(extra) + "}";
}

class TokenRefresh : public client::testing::ClientFixture {
 protected:
  void SetUp() override {
    set_token_clock_override(json::UtcTime(std::chrono::seconds(kNow)));
    // The chatgpt folder does not exist yet. write_file creates it, and a test that writes nothing
    // starts without the folder as well.
    auth = oauth_client(dir.path() / "chatgpt" / "auth.json");
    auth.issuer = issuer.base();
    auth.client = client();
  }
  void TearDown() override { set_token_clock_override(std::nullopt); }

  // Auth and options are taken as they stand at each call, so a test can change the save hook or
  // the lock timeout between two calls.
  GatewayResult<Tokens> ensure() { return run(ensure_fresh_tokens(auth, options)); }
  void write_file(std::string_view text) {
    std::filesystem::create_directories(auth.token_path.parent_path());
    std::ofstream(auth.token_path, std::ios::binary | std::ios::trunc) << text;
  }
  std::filesystem::path lock_path() const {
    std::filesystem::path path = auth.token_path;
    // Appends to the file name, giving auth.json.lock. The / operator would make it a file inside
    // a folder named auth.json.
    path += ".lock";
    return path;
  }
  std::size_t refresh_calls() const {
    std::size_t n = 0;
    for (const auto& path : issuer.paths()) n += path == kTokenPath;
    return n;
  }

  test_support::TempDir dir;
  MockIssuer issuer;
  ChatgptAuth auth;
  RefreshOptions options;
};

TEST_F(TokenRefresh, UsableTokensAreUsedWithoutLockOrIssuer) {
  // A reply is ready from the start, so a needless refresh would show up as token a2 and a
  // recorded request.
  issuer.on(kTokenPath, {{200, refresh_reply(), ""}});
  write_file(R"({"access_token":"a1","expires_at":)" + std::to_string(kNow + 61) + R"(,"refresh_token":"r1"})");
  auto tokens = ensure();
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(tokens->access_token, "a1");
  EXPECT_TRUE(issuer.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(lock_path()));

  // One second less decides it: with 61 seconds left the token is used, with 60 it is refreshed. A
  // token needs more than a minute of life.
  write_file(R"({"access_token":"a1","expires_at":)" + std::to_string(kNow + 60) + R"(,"refresh_token":"r1"})");
  tokens = ensure();
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(tokens->access_token, "a2");
  EXPECT_EQ(refresh_calls(), 1u);
}

TEST_F(TokenRefresh, RepliesAreMergedIntoTheSavedTokens) {
  struct Case {
    std::string name;
    std::string file;
    std::string reply;
    std::string saved;  // the whole file afterwards
  };
  const std::string exp = std::to_string(kNow + 3600);
  // New values replace old ones, and what the reply leaves out is kept, such as i1 and r1 in the
  // second case. In the wrapped case the surrounding members and the unknown "x" survive too,
  // while last_refresh moves to the present. The expiry is saved as a point in time: 1000000000 +
  // 3600 = 1000003600.
  const Case cases[] = {
      {"rotated", expired_tokens(), refresh_reply(),
       R"({"access_token":"a2","account_id":"acct","expires_at":)" + exp +
           R"(,"id_token":"i2","refresh_token":"r2"})"},
      {"no new refresh or id token", expired_tokens(), refresh_reply(""),
       R"({"access_token":"a2","account_id":"acct","expires_at":)" + exp +
           R"(,"id_token":"i1","refresh_token":"r1"})"},
      {"wrapped",
       R"({"OPENAI_API_KEY":"k","last_refresh":"2000-01-01T00:00:00Z","tokens":{"access_token":"a1","expires_at":1,)"
       R"("refresh_token":"r1","x":true}})",
       refresh_reply(R"(,"refresh_token":"r2")"),
       R"({"OPENAI_API_KEY":"k","last_refresh":"2001-09-09T01:46:40Z","tokens":{"access_token":"a2","expires_at":)" +
           exp + R"(,"refresh_token":"r2","x":true}})"},
  };
  for (const Case& c : cases) {
    write_file(c.file);
    issuer.on(kTokenPath, {{200, c.reply, ""}});
    auto tokens = ensure();
    ASSERT_TRUE(tokens) << c.name << ": " << tokens.error().display();
    EXPECT_EQ(tokens->access_token, "a2") << c.name;
    EXPECT_EQ(read_text(auth.token_path), c.saved) << c.name;
  }
  const auto requests = issuer.requests();
  ASSERT_FALSE(requests.empty());
  // The requests of all cases pile up in the issuer, so index 0 is the one from the first case,
  // which sent r1.
  EXPECT_EQ(requests[0].request_line, "POST /oauth/token HTTP/1.1");
  EXPECT_EQ(requests[0].body, R"({"client_id":")" + std::string(oauth_client_id) +
                                  R"(","grant_type":"refresh_token","refresh_token":"r1","scope":"openid profile email"})");
  EXPECT_EQ(requests[0].values("content-type"), std::vector<std::string>{"application/json"});
}

TEST_F(TokenRefresh, FailuresLeaveTheFileAsItWas) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<test_support::IssuerReply> reply;  // nothing: the issuer must not be asked
    std::string error;
  };
  const std::string revoked =
      "ChatGPT: token refresh failed; run `corvane login chatgpt` if the session was revoked";
  // A refusal by the issuer keeps its status, while a 200 reply that cannot be used becomes a 502.
  // An expires_in of 30 falls in that group, being less than the minute a token needs. Without a
  // refresh token, or with an empty one, there is nothing to send, so the 401 comes without a
  // call.
  const Case cases[] = {
      {"400", expired_tokens(), test_support::IssuerReply{400, R"({"error":"invalid_grant"})", ""},
       "provider error (400): " + revoked},
      {"401", expired_tokens(), test_support::IssuerReply{401, "{}", ""}, "provider error (401): " + revoked},
      {"short expiry", expired_tokens(), test_support::IssuerReply{200, R"({"access_token":"a2","expires_in":30})", ""},
       "provider error (502): ChatGPT: OAuth response has no usable token expiry"},
      {"not json", expired_tokens(), test_support::IssuerReply{200, "<html>", ""},
       "provider error (502): ChatGPT: invalid OAuth JSON response"},
      {"no refresh token", expired_tokens(""), std::nullopt,
       "provider error (401): ChatGPT: session expired; run `corvane login chatgpt`"},
      {"empty refresh token", R"({"access_token":"a1","expires_at":5,"refresh_token":""})", std::nullopt, "provider error (401): ChatGPT: session expired; run `corvane login chatgpt`"},
      {"broken file", "not json", std::nullopt,
       "provider error (401): ChatGPT: invalid OAuth cache " + auth.token_path.string() +
           "; run `corvane login chatgpt`"},
  };
  for (const Case& c : cases) {
    write_file(c.file);
    // The issuer counts across all cases, so each round is measured from its own start.
    const std::size_t before = issuer.requests().size();
    if (c.reply) issuer.on(kTokenPath, {*c.reply});
    auto tokens = ensure();
    ASSERT_FALSE(tokens) << c.name;
    EXPECT_EQ(tokens.error().display(), c.error) << c.name;
    EXPECT_EQ(read_text(auth.token_path), c.file) << c.name;
    // Exactly one request for a case with a reply also shows that a failed refresh is not tried
    // again.
    EXPECT_EQ(issuer.requests().size(), before + (c.reply ? 1 : 0)) << c.name;
  }
}

TEST_F(TokenRefresh, DeletedFileAsksForALoginAndCreatesTheLock) {
  auto tokens = ensure();
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().display(), "provider error (401): ChatGPT: run `corvane login chatgpt` first");
  // Even the folder was missing at the start. The lock file shows that the folder was made and the
  // lock reached before the answer was given, unlike the synchronous build, which leaves no lock.
  EXPECT_TRUE(std::filesystem::exists(lock_path()));
  EXPECT_TRUE(issuer.requests().empty());
}

TEST_F(TokenRefresh, FileBrokenWhileWaitingForTheLockIsNotReplaced) {
  write_file(expired_tokens());
  issuer.on(kTokenPath, {{200, refresh_reply(), ""}});
  auto held = platform::FileLock::try_lock(lock_path());
  ASSERT_TRUE(held);
  auto pending = boost::asio::co_spawn(ctx_, ensure_fresh_tokens(auth, options), boost::asio::use_future);
  std::this_thread::sleep_for(200ms);  // the first read is done; the task waits for the lock
  // The task has already seen expired but valid tokens. It must read the file again once it has
  // the lock, or it would refresh from the old copy and write over this text.
  write_file("not json");
  held->unlock();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto tokens = pending.get();
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().status, 401);
  EXPECT_EQ(read_text(auth.token_path), "not json");
  EXPECT_TRUE(issuer.requests().empty());
}

TEST_F(TokenRefresh, LockHeldElsewhereIsBusy) {
  write_file(expired_tokens());
  auto held = platform::FileLock::try_lock(lock_path());
  ASSERT_TRUE(held);
  // Shortens the wait so that the test ends soon. Running out of time gives a 503 and no call to
  // the issuer, because a refresh without the lock could collide with the holder's.
  options.lock_timeout = 200ms;
  auto tokens = ensure();
  ASSERT_FALSE(tokens);
  EXPECT_EQ(tokens.error().display(), "provider error (503): ChatGPT: OAuth cache is busy; retry shortly");
  EXPECT_TRUE(issuer.requests().empty());
}

TEST_F(TokenRefresh, TokensThatCouldNotBeSavedAreSavedByTheNextRequest) {
  write_file(expired_tokens());
  issuer.on(kTokenPath, {{200, refresh_reply(), ""}});
  // The hook fails after the issuer has answered, so r2 exists but is not in the file. Losing it
  // would leave only the old r1 on disk.
  options.save = [](const ChatgptAuth& a, const Tokens&, const std::optional<nlohmann::json>&) -> GatewayResult<void> {
    return std::unexpected(oauth_cache_io_error(a));
  };
  auto failed = ensure();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "provider error (500): ChatGPT: cannot read or update the OAuth cache " + auth.token_path.string());
  EXPECT_EQ(read_text(auth.token_path), expired_tokens());

  options.save = nullptr;
  auto tokens = ensure();
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(tokens->access_token, "a2");
  EXPECT_EQ(tokens->refresh_token, "r2");
  // Still one call: the second request took the kept tokens and saved them without asking the
  // issuer again.
  EXPECT_EQ(refresh_calls(), 1u);
  EXPECT_NE(read_text(auth.token_path).find(R"("refresh_token":"r2")"), std::string::npos);

  // Saved once: nothing is kept any more, so the next expiry refreshes with the saved refresh token again.
  write_file(expired_tokens("r2"));
  issuer.on(kTokenPath, {{200, refresh_reply(R"(,"refresh_token":"r3")"), ""}});
  tokens = ensure();
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(tokens->refresh_token, "r3");
  EXPECT_EQ(refresh_calls(), 2u);
}

TEST_F(TokenRefresh, KeptTokensAreDroppedWhenAnotherWriterChangedTheFile) {
  write_file(expired_tokens());
  issuer.on(kTokenPath, {{200, refresh_reply(), ""}});
  options.save = [](const ChatgptAuth& a, const Tokens&, const std::optional<nlohmann::json>&) -> GatewayResult<void> {
    return std::unexpected(oauth_cache_io_error(a));
  };
  ASSERT_FALSE(ensure());
  options.save = nullptr;
  // A new login replaced the file meanwhile: its tokens win over the kept ones.
  write_file(expired_tokens("login-r"));
  issuer.on(kTokenPath, {{200, refresh_reply(R"(,"refresh_token":"r9")"), ""}});
  auto tokens = ensure();
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(tokens->refresh_token, "r9");
  ASSERT_EQ(refresh_calls(), 2u);
  // The request body shows which refresh token was sent. Had the kept tokens won, r2 would have
  // been saved over the new login and no second call made.
  EXPECT_NE(issuer.requests().back().body.find(R"("refresh_token":"login-r")"), std::string::npos);
}

// Run only as the second process of SingleFlightAcrossTasksAndProcesses: joins the refresh and prints the token.
TEST(TokenRefreshHelper, SecondProcess) {
  const auto file = platform::env_get(kHelperFile);
  const auto base = platform::env_get(kHelperIssuer);
  // In a normal run the two variables are unset and the test skips itself.
  if (!file || !base) GTEST_SKIP() << "only run by another test";
  set_token_clock_override(json::UtcTime(std::chrono::seconds(kNow)));
  boost::asio::io_context io;
  // Keeps io.run() from returning before the coroutine is spawned.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  ChatgptAuth auth = oauth_client(*file);
  auth.issuer = *base;
  auth.client = *client::HttpClient::create(io.get_executor());
  const RefreshOptions options;
  auto pending = boost::asio::co_spawn(io, ensure_fresh_tokens(auth, options), boost::asio::use_future);
  // The outcome is only stored here. A failing assertion would return at once and destroy a thread
  // that is still joinable, which ends the process.
  const bool ready = pending.wait_for(60s) == std::future_status::ready;
  std::optional<GatewayResult<Tokens>> tokens;
  if (ready) tokens = pending.get();
  work.reset();
  io.stop();
  runner.join();
  // Lets go of the client while the context still exists. A stopped context runs nothing until
  // restart(), after which poll() runs the handlers that are left on this thread.
  auth.client = client::HttpClient();
  io.restart();
  io.poll();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*tokens) << tokens->error().display();
  std::cout << "token=" << (*tokens)->access_token << "\n";
}

TEST_F(TokenRefresh, SingleFlightAcrossTasksAndProcesses) {
  write_file(expired_tokens());
  issuer.on(kTokenPath, {{200, refresh_reply(), ""}});
  // The slow reply keeps the refresh open, so that the other tasks and the second process arrive
  // while it is still under way.
  issuer.delay(kTokenPath, 800ms);

  test_support::ScopedEnv env;
  // These have to be set before the spawn, because the child gets its environment at that moment.
  env.set(kHelperFile, auth.token_path.string());
  env.set(kHelperIssuer, issuer.base());
  const std::string output = (dir.path() / "second.out").string();
  // On Linux this path leads to the running program itself, so the child is the same test binary,
  // limited to the helper test.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=TokenRefreshHelper.SecondProcess"};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change or move until the spawn is
  // done. The list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);

  std::vector<std::future<GatewayResult<Tokens>>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(boost::asio::co_spawn(ctx_, ensure_fresh_tokens(auth, options), boost::asio::use_future));
  }
  for (auto& task : tasks) {
    ASSERT_EQ(task.wait_for(60s), std::future_status::ready);
    auto tokens = task.get();
    ASSERT_TRUE(tokens) << tokens.error().display();
    EXPECT_EQ(tokens->access_token, "a2");
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(output);
  EXPECT_NE(read_text(output).find("token=a2\n"), std::string::npos) << read_text(output);
  // Nine callers, eight tasks and one process, cause one call. It does not matter which of them
  // gets the lock first, since the others find the new tokens in the file.
  EXPECT_EQ(refresh_calls(), 1u);
}

}  // namespace
}  // namespace corvane::providers::chatgpt
