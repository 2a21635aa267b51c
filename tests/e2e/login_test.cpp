// `login chatgpt`, `login chatgpt --status` and `logout chatgpt` run by the built binary against an OAuth issuer on
// 127.0.0.1: what each stream shows, the status, what the issuer saw and the token file left behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/run_binary.hpp"
#include "test_support/files.hpp"
#include "test_support/mock_issuer.hpp"
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::IssuerReply;
using corvane::test_support::MockIssuer;

// Runs device-code sign-in as a user would, with a mock issuer scripted for three steps in order:
// hand out a user code, answer the poll with an authorization code, trade that for tokens. Each
// test scripts the steps, starts the binary with a temporary home, then compares exit status,
// exact stream text, recorded requests and files on disk. The home and the issuer's request log
// last for a whole test, so a later run sees what an earlier one left.
constexpr const char* kUserCodePath = "/api/accounts/deviceauth/usercode";
constexpr const char* kPollPath = "/api/accounts/deviceauth/token";
constexpr const char* kTokenPath = "/oauth/token";

class LoginBinary : public ::testing::Test {
 protected:
  // Passes the temporary home and the mock's address through the environment. Successive calls in
  // one test share that home, which is how a status run finds the tokens a login saved.
  corvane::test_support::Finished corvane(const std::vector<std::string>& args) {
    return corvane::test_support::run_binary(args, {"HOME=" + home.path().string(), "CORVANE_CHATGPT_ISSUER=" + issuer.base()});
  }
  std::filesystem::path token_file() const { return home.path() / ".corvane" / "chatgpt" / "auth.json"; }
  // Scripts a login that succeeds at each step; only the device-code reply varies. A test that
  // wants a failure calls this first and then replaces one step.
  void approve(std::string device_reply) {
    issuer.on(kUserCodePath, {{200, std::move(device_reply), ""}});
    issuer.on(kPollPath, {{200, R"({"authorization_code":"ac","code_verifier":"cv"})", ""}});
    issuer.on(kTokenPath, {{200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600})", ""}});
  }
  // The exact standard error expected once a code has been issued. The code is given as displayed,
  // so control characters must already be in their escaped form.
  std::string prompt(std::string_view code) const {
    return "Open " + issuer.base() + "/codex/device and enter code: " + std::string(code) +
           "\nWaiting for ChatGPT sign-in (up to 15 minutes)...\n";
  }

  // GoogleTest builds a new fixture for each test, so no saved login carries over between tests.
  corvane::test_support::TempDir home;
  MockIssuer issuer;
};

TEST_F(LoginBinary, SignInSavesTheTokens) {
  approve(R"({"device_auth_id":"d1","user_code":"ABCD-1234","interval":5})");
  const corvane::test_support::Finished run = corvane({"login", "chatgpt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, prompt("ABCD-1234"));
  EXPECT_EQ(run.out, "Signed in with ChatGPT. Use chatgpt/<model>, for example chatgpt/gpt-6-astra.\n");

  const auto requests = issuer.requests();
  // Fatal on a mismatch, because the checks below index the requests by step: 0 user code, 1 poll,
  // 2 token exchange.
  ASSERT_EQ(requests.size(), 3u);
  const auto client_id = nlohmann::json::parse(requests[0].body);
  ASSERT_TRUE(client_id.is_object());
  EXPECT_EQ(client_id.size(), 1u);
  EXPECT_EQ(client_id.value("client_id", std::string()).size(), 28u);
  EXPECT_EQ(requests[1].body, R"({"device_auth_id":"d1","user_code":"ABCD-1234"})");
  const auto fields = corvane::test_support::form_fields(requests[2].body);
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"redirect_uri", issuer.base() + "/deviceauth/callback"}));
  // The token exchange must carry the same client id as the first request.
  EXPECT_EQ(fields[3].second, client_id["client_id"].get<std::string>());

  const auto saved = nlohmann::json::parse(corvane::test_support::read_file(token_file()));
  EXPECT_EQ(saved["access_token"], "at");
  EXPECT_EQ(saved["refresh_token"], "rt");
  // The tokens sit at the top level of the file, not nested under a "tokens" object.
  EXPECT_FALSE(saved.contains("tokens"));
  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  // The 07777 mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly
  // owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const corvane::test_support::Finished status = corvane({"login", "chatgpt", "--status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "ChatGPT login is ready.\n");
  EXPECT_EQ(status.err, "");
}

TEST_F(LoginBinary, FailuresPrintOneLineAndEndWithStatusOne) {
  struct Case {
    std::string name;
    std::string path;  // the step answered with `reply`; the others approve at once
    IssuerReply reply;
    // True when the failing step comes after the user code was issued, so the prompt precedes the
    // error line.
    bool prompted;
    std::string error;
  };
  // A refusal keeps the issuer's status, as 429 does, while a 200 with unusable content is
  // reported as 502. A token lifetime of 30 seconds is refused, though the 3600 in approve() is
  // accepted.
  const std::vector<Case> cases = {
      {"usercode refused", kUserCodePath, {403, "{}", ""}, false,
       "provider error (403): ChatGPT: device login could not start; check that device-code login is enabled in "
       "ChatGPT settings"},
      {"no user code", kUserCodePath, {200, R"({"device_auth_id":"d1","interval":5})", ""}, false,
       "provider error (502): ChatGPT: invalid device-code response"},
      {"poll refused", kPollPath, {429, "{}", ""}, true, "provider error (429): ChatGPT: device authorization failed"},
      {"poll redirected", kPollPath, {302, "", "location: /elsewhere\r\n"}, true,
       "provider error (302): ChatGPT: device authorization failed"},
      {"short expiry", kTokenPath, {200, R"({"access_token":"at","expires_in":30})", ""}, true,
       "provider error (502): ChatGPT: OAuth response has no usable token expiry"},
  };
  for (const Case& c : cases) {
    approve(R"({"device_auth_id":"d1","user_code":"ABCD-1234"})");
    // Must follow approve(), which scripts all three steps again and so also clears the previous
    // case's failure.
    issuer.on(c.path, {c.reply});
    const corvane::test_support::Finished run = corvane({"login", "chatgpt"});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, (c.prompted ? prompt("ABCD-1234") : "") + c.error + "\n") << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(token_file())) << c.name;
  }
  // The log covers all the cases, so this shows that the 302 was reported and its location not
  // followed.
  for (const auto& path : issuer.paths()) EXPECT_NE(path, "/elsewhere");
}

TEST_F(LoginBinary, UnusableIssuerSettingSendsNothing) {
  // Calls run_binary directly because corvane() would set the issuer to the mock's address.
  const corvane::test_support::Finished run = corvane::test_support::run_binary({"login", "chatgpt"}, {"HOME=" + home.path().string(),
                                                         "CORVANE_CHATGPT_ISSUER=ftp://127.0.0.1:1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "provider error (500): ChatGPT: CORVANE_CHATGPT_ISSUER is not a usable issuer address\n");
  EXPECT_TRUE(issuer.requests().empty());
}

TEST_F(LoginBinary, UserCodeControlCharactersStayOnTheLine) {
  struct Case {
    std::string code_json;
    std::string shown;
  };
  const Case cases[] = {
      {R"("AB\u001b[2JCD")", "AB\\u{1b}[2JCD"},
      {R"("AB\ncorvane> ")", "AB\\u{a}corvane> "},
      {R"("AB\tCD")", "AB\\u{9}CD"},
  };
  for (const Case& c : cases) {
    // code_json brings its own quotes, so it is spliced in bare and the issuer sends the JSON
    // escape, not the raw byte.
    approve(R"({"device_auth_id":"d1","user_code":)" + c.code_json + "}");
    const corvane::test_support::Finished run = corvane({"login", "chatgpt"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, prompt(c.shown));
  }
  // The poll still sends the code exactly as the issuer gave it.
  const auto requests = issuer.requests();
  // Index 1 is the first case's poll, since the log starts with that login's three requests.
  EXPECT_EQ(nlohmann::json::parse(requests.at(1).body)["user_code"], "AB\u001b[2JCD");
}

TEST_F(LoginBinary, LogoutAndStatusWithoutASavedLogin) {
  const corvane::test_support::Finished status = corvane({"login", "chatgpt", "--status"});
  // Not being signed in is an ordinary answer with status 0; only an unreadable login fails, as
  // the next test shows.
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "Not signed in. Run `corvane login chatgpt`.\n");

  const corvane::test_support::Finished logout = corvane({"logout", "chatgpt"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Removed the saved ChatGPT login.\n");
  // The lock file stays after logout even though there was no login to remove.
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".corvane" / "chatgpt" / "auth.json.lock"));
  EXPECT_TRUE(issuer.requests().empty());
}

TEST_F(LoginBinary, StatusOfABrokenFileFails) {
  std::filesystem::create_directories(token_file().parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // binary starts.
  std::ofstream(token_file()) << "not json";
  const corvane::test_support::Finished status = corvane({"login", "chatgpt", "--status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "provider error (401): ChatGPT: invalid OAuth cache " + token_file().string() +
                            "; run `corvane login chatgpt`\n");
}

}  // namespace
