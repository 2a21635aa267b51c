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

#include "test_support/mock_issuer.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using corvane::test_support::IssuerReply;
using corvane::test_support::MockIssuer;

constexpr const char* kUserCodePath = "/api/accounts/deviceauth/usercode";
constexpr const char* kPollPath = "/api/accounts/deviceauth/token";
constexpr const char* kTokenPath = "/oauth/token";

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// The binary with `rest` after its name and only `env` (plus LC_ALL=C) in its environment.
Finished run_binary(const std::vector<std::string>& rest, std::vector<std::string> env) {
  std::vector<std::string> args = {CORVANE_BINARY};
  args.insert(args.end(), rest.begin(), rest.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  env.push_back("LC_ALL=C");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  Finished result;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "binary did not finish in time";
      ::kill(pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class LoginBinary : public ::testing::Test {
 protected:
  Finished corvane(const std::vector<std::string>& args) {
    return run_binary(args, {"HOME=" + home.path().string(), "CORVANE_CHATGPT_ISSUER=" + issuer.base()});
  }
  std::filesystem::path token_file() const { return home.path() / ".corvane" / "chatgpt" / "auth.json"; }
  void approve(std::string device_reply) {
    issuer.on(kUserCodePath, {{200, std::move(device_reply), ""}});
    issuer.on(kPollPath, {{200, R"({"authorization_code":"ac","code_verifier":"cv"})", ""}});
    issuer.on(kTokenPath, {{200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600})", ""}});
  }
  std::string prompt(std::string_view code) const {
    return "Open " + issuer.base() + "/codex/device and enter code: " + std::string(code) +
           "\nWaiting for ChatGPT sign-in (up to 15 minutes)...\n";
  }

  corvane::test_support::TempDir home;
  MockIssuer issuer;
};

TEST_F(LoginBinary, SignInSavesTheTokens) {
  approve(R"({"device_auth_id":"d1","user_code":"ABCD-1234","interval":5})");
  const Finished run = corvane({"login", "chatgpt"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, prompt("ABCD-1234"));
  EXPECT_EQ(run.out, "Signed in with ChatGPT. Use chatgpt/<model>, for example chatgpt/gpt-6-astra.\n");

  const auto requests = issuer.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto client_id = nlohmann::json::parse(requests[0].body);
  ASSERT_TRUE(client_id.is_object());
  EXPECT_EQ(client_id.size(), 1u);
  EXPECT_EQ(client_id.value("client_id", std::string()).size(), 28u);
  EXPECT_EQ(requests[1].body, R"({"device_auth_id":"d1","user_code":"ABCD-1234"})");
  const auto fields = corvane::test_support::form_fields(requests[2].body);
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"redirect_uri", issuer.base() + "/deviceauth/callback"}));
  EXPECT_EQ(fields[3].second, client_id["client_id"].get<std::string>());

  const auto saved = nlohmann::json::parse(read_text(token_file()));
  EXPECT_EQ(saved["access_token"], "at");
  EXPECT_EQ(saved["refresh_token"], "rt");
  EXPECT_FALSE(saved.contains("tokens"));
  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const Finished status = corvane({"login", "chatgpt", "--status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "ChatGPT login is ready.\n");
  EXPECT_EQ(status.err, "");
}

TEST_F(LoginBinary, FailuresPrintOneLineAndEndWithStatusOne) {
  struct Case {
    std::string name;
    std::string path;  // the step answered with `reply`; the others approve at once
    IssuerReply reply;
    bool prompted;
    std::string error;
  };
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
    issuer.on(c.path, {c.reply});
    const Finished run = corvane({"login", "chatgpt"});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, (c.prompted ? prompt("ABCD-1234") : "") + c.error + "\n") << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(token_file())) << c.name;
  }
  for (const auto& path : issuer.paths()) EXPECT_NE(path, "/elsewhere");
}

TEST_F(LoginBinary, UnusableIssuerSettingSendsNothing) {
  const Finished run = run_binary({"login", "chatgpt"}, {"HOME=" + home.path().string(),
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
    approve(R"({"device_auth_id":"d1","user_code":)" + c.code_json + "}");
    const Finished run = corvane({"login", "chatgpt"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, prompt(c.shown));
  }
  // The poll still sends the code exactly as the issuer gave it.
  const auto requests = issuer.requests();
  EXPECT_EQ(nlohmann::json::parse(requests.at(1).body)["user_code"], "AB\u001b[2JCD");
}

TEST_F(LoginBinary, LogoutAndStatusWithoutASavedLogin) {
  const Finished status = corvane({"login", "chatgpt", "--status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "Not signed in. Run `corvane login chatgpt`.\n");

  const Finished logout = corvane({"logout", "chatgpt"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Removed the saved ChatGPT login.\n");
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".corvane" / "chatgpt" / "auth.json.lock"));
  EXPECT_TRUE(issuer.requests().empty());
}

TEST_F(LoginBinary, StatusOfABrokenFileFails) {
  std::filesystem::create_directories(token_file().parent_path());
  std::ofstream(token_file()) << "not json";
  const Finished status = corvane({"login", "chatgpt", "--status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "provider error (401): ChatGPT: invalid OAuth cache " + token_file().string() +
                            "; run `corvane login chatgpt`\n");
}

}  // namespace
