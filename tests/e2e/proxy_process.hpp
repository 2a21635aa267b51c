#pragma once
// `corvane proxy` run by the built binary as a long-lived child: its output is collected while it runs, so a test
// can wait for the start lines, talk to the server, signal it and collect how it ended.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "run_binary.hpp"

namespace corvane::test_support {

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// How the child's standard input and output are set up.
struct ChildStdio {
  // Standard input a pipe whose write end the test holds (close_stdin() ends it); else /dev/null.
  bool hold_stdin = false;
  // Standard output a pipe whose read end is already closed, so the child's writes fail.
  bool stdout_closed = false;
  // No standard output at all: descriptor 1 closed, as a launcher's `>&-` leaves it.
  bool no_stdout = false;
};

class ProxyProcess {
 public:
  struct Ended {
    int status = -1;  // exit status, or -1 when a signal ended it
    int signal = 0;   // the signal that ended it, else 0
  };

  // Starts the binary with `rest` after its name and only `env` (plus LC_ALL=C), standard input /dev/null
  // unless `stdio` asks otherwise.
  ProxyProcess(const std::vector<std::string>& rest, std::vector<std::string> env, ChildStdio stdio = {}) {
    const BinaryCommand command(rest, std::move(env));

    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (stdio.hold_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    if (stdio.stdout_closed || stdio.no_stdout) {
      ::close(out_pipe[0]);
      out_pipe[0] = -1;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (stdio.hold_stdin) {
      ::posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
      ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdio.no_stdout) {
      ::posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    }
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The child starts with default signal actions, whatever the test runner ignores.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGINT);
    ::sigaddset(&defaults, SIGTERM);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int spawned = ::posix_spawn(&pid_, command.argv[0], &actions, &attr, command.argv.data(), command.envp.data());
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (stdio.hold_stdin) {
      ::close(in_pipe[0]);
      stdin_fd_ = in_pipe[1];
    }
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn failed: " << spawned;
      pid_ = -1;
      if (out_pipe[0] >= 0) ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      return;
    }
    reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { collect(out, err); });
  }

  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  ~ProxyProcess() {
    close_stdin();
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    if (reader_.joinable()) reader_.join();
  }

  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }

  // True once standard error holds `text` (within `timeout`); false when it does not, or the output ended first.
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (err_.find(text) != std::string::npos) return true;
        if (closed_) return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The port of the start line "corvane proxy starting on http://ADDRESS:PORT", once it is complete; 0 if none.
  std::uint16_t wait_for_port() const {
    if (!wait_for_err("GET /health\n")) return 0;
    const std::string text = err();
    const auto line_end = text.find('\n');
    const auto colon = text.rfind(':', line_end);
    if (line_end == std::string::npos || colon == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1, line_end - colon - 1)));
  }

  pid_t pid() const { return pid_; }

  // Writes `text` to the child's standard input (when the test holds it); false when it could not.
  bool write_stdin(std::string_view text) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that is gone makes the write fail, not the test end
    while (stdin_fd_ >= 0 && !text.empty()) {
      const ssize_t n = ::write(stdin_fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text.empty();
  }

  // Ends the child's standard input (when the test holds it).
  void close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
  }

  // True once standard output holds a line feed (within `timeout`).
  bool wait_for_out_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (out_.find('\n') != std::string::npos) return true;
        if (closed_) return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void send_signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // Waits up to `timeout` for the process to end; kills it (and fails) when it does not.
  Ended wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && pid_ > 0) {
      int wstatus = 0;
      const pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
      if (r == pid_) {
        record(wstatus);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the proxy did not end in time";
        ::kill(pid_, SIGKILL);
        reap();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader_.joinable()) reader_.join();
    return ended_value_;
  }

 private:
  void collect(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int open_fds = out >= 0 ? 2 : 1;
    while (open_fds > 0) {
      const int ready = ::poll(fds, 2, 100);
      if (ready < 0 && errno != EINTR) break;
      read_ready_pipes(fds, sinks, open_fds, &mutex_);
    }
    for (auto& fd : fds) {
      if (fd.fd >= 0) ::close(fd.fd);
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  void reap() {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    record(wstatus);
  }

  void record(int wstatus) {
    ended_ = true;
    if (WIFEXITED(wstatus)) ended_value_.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) ended_value_.signal = WTERMSIG(wstatus);
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool ended_ = false;
  Ended ended_value_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  bool closed_ = false;
};

}  // namespace corvane::test_support
