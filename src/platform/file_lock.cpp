/*
 * Takes and gives up flock locks, each tied to a descriptor that one FileLock owns. Both ways of
 * locking go through one helper that opens the file, locks it and wraps the descriptor; the
 * destructor, assignment and unlock all end in release. Every call opens the file anew, so two
 * locks on one path exclude each other even within a process, and a thread that calls lock twice
 * on it waits for itself.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvane::platform {
namespace {
// `make` wraps the descriptor because FileLock's constructor is private: the lambdas in the static
// members may call it, this free function may not.
std::expected<FileLock, std::error_code> open_and_lock(const std::filesystem::path& path, unsigned mode, int how,
                                                       auto make) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // A lock file in a folder that is read-only for us: flock needs no write access, so those who only read
    // there still take their turn with the writers.
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  int rc;
  do {
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before the close can change errno, and given as EAGAIN so that callers can compare
    // with one error value.
    const int err = errno == EWOULDBLOCK ? EAGAIN : errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  return make(fd);
}
}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other is taken over, or its descriptor would
    // leak.
    unlock();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() { (void)release(); }

std::expected<void, std::error_code> FileLock::release() {
  // With nothing held this succeeds, so releasing twice or destroying a moved-from lock does
  // nothing.
  if (fd_ < 0) return {};
  int rc;
  do {
    rc = ::flock(fd_, LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  const int err = rc != 0 ? errno : 0;
  ::close(std::exchange(fd_, -1));
  if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

std::expected<FileLock, std::error_code> FileLock::lock(const std::filesystem::path& path, unsigned mode) {
  return open_and_lock(path, mode, LOCK_EX, [](int fd) { return FileLock(fd); });
}

std::expected<FileLock, std::error_code> FileLock::try_lock(const std::filesystem::path& path, unsigned mode) {
  return open_and_lock(path, mode, LOCK_EX | LOCK_NB, [](int fd) { return FileLock(fd); });
}

}  // namespace corvane::platform
