#pragma once
// A file lock held by another process, for tests of waits on a lock that this process cannot take.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/file_lock.hpp"

namespace corvane::test_support {

// Holds the lock on `lock_path` in a child process until destroyed.
class ForeignLockHolder {
 public:
  explicit ForeignLockHolder(const std::filesystem::path& lock_path) {
    int locked[2];
    int release[2];
    if (::pipe(locked) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(locked[0]);
      ::close(release[1]);
      auto lock = platform::FileLock::lock(lock_path);
      const char byte = lock ? 'L' : 'E';
      (void)!::write(locked[1], &byte, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);
      std::_Exit(0);
    }
    ::close(locked[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    held_ = ::read(locked[0], &byte, 1) == 1 && byte == 'L';
    ::close(locked[0]);
  }
  ~ForeignLockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForeignLockHolder(const ForeignLockHolder&) = delete;
  ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace corvane::test_support
