#pragma once
// Runs the built binary as a child process and collects what it writes and the status it ends with.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::test_support {

// `program` (the built binary unless named) with `rest` after its name and only `env` plus LC_ALL=C, as
// posix_spawn takes them.
struct BinaryCommand {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  BinaryCommand(const std::vector<std::string>& rest, std::vector<std::string> environment,
                const std::string& program = CORVANE_BINARY)
      : args{program}, env(std::move(environment)) {
    args.insert(args.end(), rest.begin(), rest.end());
    env.push_back("LC_ALL=C");
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  BinaryCommand(const BinaryCommand&) = delete;  // argv and envp point into this object's strings
  BinaryCommand& operator=(const BinaryCommand&) = delete;
};

// Appends what each ready pipe of `fds` holds to its sink (under `guard` when given); a pipe at its end or failing
// is closed, set to -1 and counted off `open_fds`.
inline void read_ready_pipes(pollfd (&fds)[2], std::string* const (&sinks)[2], int& open_fds,
                             std::mutex* guard = nullptr) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      std::unique_lock<std::mutex> lock;
      if (guard != nullptr) lock = std::unique_lock(*guard);
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open_fds;
    }
  }
}

struct Finished {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Which of the child's standard descriptors it starts with closed, as a launcher's `<&-`, `>&-` or `2>&-` leaves
// them; a closed output collects nothing.
struct ClosedStdio {
  bool in = false;
  bool out = false;
  bool err = false;
};

// Where an open standard output of the child leads: the pipe the test collects, a pipe whose reader has gone
// (every write fails with EPIPE, or SIGPIPE), or /dev/full (every write that reaches it fails with ENOSPC). Only
// the first is collected.
enum class OutputSink { Collected, GoneReader, Full };

// Spawns `program` with `rest` after its name and only `env` (plus LC_ALL=C) in its environment, as a shell
// starts it (SIGPIPE at its default action), gives it /dev/null as standard input (or pipes `input` into it, then
// closes the pipe) and collects both output streams until it exits (at most a minute). `input` must fit in a
// pipe's buffer (64 KiB).
inline Finished run_program(const std::string& program, const std::vector<std::string>& rest,
                            std::vector<std::string> env, const std::optional<std::string>& input = std::nullopt,
                            ClosedStdio closed = {}, OutputSink sink = OutputSink::Collected) {
  const BinaryCommand command(rest, std::move(env), program);

  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  Finished result;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (input && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (closed.in) {
    ::posix_spawn_file_actions_addclose(&actions, 0);
  } else if (input) {
    ::posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (closed.out) {
    ::posix_spawn_file_actions_addclose(&actions, 1);
  } else if (sink == OutputSink::Full) {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else {
    if (sink == OutputSink::GoneReader) {
      ::close(out_pipe[0]);
      out_pipe[0] = -1;
    }
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  if (closed.err) {
    ::posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  }
  // Whatever the test runner ignores, the child starts as from a shell: a write to a gone reader would end it
  // by SIGPIPE unless it handles that itself.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, command.argv[0], &actions, &attr, command.argv.data(), command.envp.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (input) {
    ::close(in_pipe[0]);
    const std::string& text = *input;
    std::size_t written = 0;
    while (spawned == 0 && written < text.size()) {
      const ssize_t n = ::write(in_pipe[1], text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
  }
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  // A pipe the child does not hold (or whose reader is gone already) ends at once; the child's end is then waited
  // for below.
  const bool out_collected = !closed.out && sink == OutputSink::Collected;
  for (int i = 0; i < 2; ++i) {
    if (i == 0 ? !out_collected : closed.err) {
      if (fds[i].fd >= 0) ::close(fds[i].fd);
      fds[i].fd = -1;
      --open_fds;
    }
  }
  bool killed = false;
  const auto time_left = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ADD_FAILURE() << "binary did not finish in time";
      ::kill(pid, SIGKILL);
      killed = true;
    }
    return killed ? -1 : static_cast<int>(left.count());
  };
  while (open_fds > 0) {
    const int left = time_left();
    if (left < 0) break;
    const int ready = ::poll(fds, 2, left);
    if (ready < 0 && errno != EINTR) break;
    read_ready_pipes(fds, sinks, open_fds);
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int wstatus = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &wstatus, killed ? 0 : WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    if (ended == 0 && time_left() >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

// run_program with the built binary.
inline Finished run_binary(const std::vector<std::string>& rest, std::vector<std::string> env,
                           const std::optional<std::string>& input = std::nullopt, ClosedStdio closed = {},
                           OutputSink sink = OutputSink::Collected) {
  return run_program(CORVANE_BINARY, rest, std::move(env), input, closed, sink);
}

}  // namespace corvane::test_support
