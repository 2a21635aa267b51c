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
#include "test_support/temp_dir.hpp"

namespace CORVANE_UNITY_ID {

using corvane::cli::full_help_text;
using corvane::cli::usage_text;

struct Finished {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Spawns the binary with `rest` after its name, an empty HOME and nothing else in the environment, closes its
// standard input and collects both output streams until it exits.
Finished run_binary(const std::vector<std::string>& rest) {
  corvane::test_support::TempDir home;
  const std::string home_var = "HOME=" + home.path().string();
  std::vector<std::string> args = {CORVANE_BINARY};
  args.insert(args.end(), rest.begin(), rest.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = {const_cast<char*>(home_var.c_str()), const_cast<char*>("LC_ALL=C"), nullptr};

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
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
  Finished result;
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }

  // Generous: a loaded CI machine may be slow, but these commands never wait for anything.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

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
