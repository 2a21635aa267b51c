#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace corvane::platform {
namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  // Close-on-exec, so that a child started meanwhile by another thread does not inherit our ends and keep the pipe
  // open after our own child has finished.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// argv and envp for posix_spawnp; the strings own the bytes the pointer arrays point into.
class SpawnVectors {
 public:
  std::error_code build(const ChildCommand& command) {
    if (command.program.empty()) return errno_code(ENOENT);
    strings_.reserve(1 + command.args.size());
    if (!add(command.program)) return errno_code(EINVAL);
    for (const auto& arg : command.args) {
      if (!add(arg)) return errno_code(EINVAL);
    }
    argc_ = strings_.size();

    for (const auto& [name, value] : command.env) {
      if (name.empty() || name.find('=') != std::string::npos) return errno_code(EINVAL);
    }
    // The caller runs while no other thread changes the environment (commands run before any task starts).
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto& [override_name, value] : command.env) {
        if (override_name == name) replaced = true;
      }
      if (!replaced) strings_.emplace_back(text);
    }
    for (const auto& [name, value] : command.env) {
      std::string entry;
      entry.reserve(name.size() + 1 + value.size());
      entry.append(name).append("=").append(value);
      if (!add(std::move(entry))) return errno_code(EINVAL);
    }

    argv_.reserve(argc_ + 1);
    envp_.reserve(strings_.size() - argc_ + 1);
    for (std::size_t i = 0; i < strings_.size(); ++i) {
      (i < argc_ ? argv_ : envp_).push_back(strings_[i].data());
    }
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
    return {};
  }

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  bool add(std::string text) {
    if (text.find('\0') != std::string::npos) return false;
    strings_.push_back(std::move(text));
    return true;
  }

  std::vector<std::string> strings_;
  std::size_t argc_ = 0;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    // The child starts with default signal handling and nothing blocked, whatever this process has set up for
    // itself (SIGPIPE is ignored here, and a disposition of "ignore" would otherwise survive the exec).
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::expected<pid_t, std::error_code> spawn(const ChildCommand& command, const posix_spawn_file_actions_t* actions) {
  SpawnVectors vectors;
  if (const auto ec = vectors.build(command)) return std::unexpected(ec);
  SpawnAttributes attributes;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.program.c_str(), actions, attributes.get(), vectors.argv(),
                                vectors.envp());
  if (rc != 0) return std::unexpected(errno_code(rc));
  return pid;
}

ChildExit wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ChildExit{127};  // cannot happen for our own child; never report success
  }
  if (WIFEXITED(status)) return ChildExit{WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ChildExit{128 + WTERMSIG(status)};
  return ChildExit{127};
}

// Reads both pipes until each reaches end of file.
void drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
  std::array<char, 65536> buffer;
  Fd* fds[2] = {&out_fd, &err_fd};
  std::string* sinks[2] = {&out, &err};
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd polls[2];
    int which[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0) continue;
      polls[count] = pollfd{fds[i]->get(), POLLIN, 0};
      which[count] = i;
      ++count;
    }
    if (::poll(polls, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // nothing sensible left to do; the child is still waited for
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polls[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t n = ::read(fds[i]->get(), buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i]->reset();
      }
    }
  }
}

// Length of the valid prefix of the sequence at `p` (1 when even the first byte cannot start one), and whether the
// whole sequence is valid.
std::pair<std::size_t, bool> utf8_prefix(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t taken = 1;
  while (taken < need && taken < left) {
    const unsigned char b = p[taken];
    const bool ok = taken == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++taken;
  }
  return {taken, taken == need};
}

}  // namespace

std::expected<CapturedOutput, std::error_code> run_captured(const ChildCommand& command) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO);

  const auto pid = spawn(command, actions.get());
  // Our copies of the write ends must go, or the reads below would never see end of file.
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!pid) return std::unexpected(pid.error());

  CapturedOutput result;
  drain(out_pipe->read, err_pipe->read, result.out, result.err);
  result.exit = wait_for(*pid);
  return result;
}

std::expected<ChildExit, std::error_code> run_attached(const ChildCommand& command) {
  std::fflush(nullptr);  // what we wrote so far comes before what the child writes
  const auto pid = spawn(command, nullptr);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      text.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    const auto [length, valid] = utf8_prefix(p + i, bytes.size() - i);
    if (valid) {
      text.append(bytes.substr(i, length));
    } else {
      text.append(kReplacement);
    }
    i += length;
  }
  return text;
}

}  // namespace corvane::platform
