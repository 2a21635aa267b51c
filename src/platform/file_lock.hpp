#pragma once
// Exclusive advisory locks on a lock file (flock), shared by every process that writes the guarded files.
#include <expected>
#include <filesystem>
#include <system_error>

namespace corvane::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens (creating with `mode` when missing) and locks the file, waiting for other holders. A file that may not
  // be opened for writing (a read-only folder or file system) is opened for reading, which locks just the same.
  static std::expected<FileLock, std::error_code> lock(const std::filesystem::path& path, unsigned mode = 0600);

  // Like lock(), but fails with std::errc::resource_unavailable_try_again at once when another holder has it.
  static std::expected<FileLock, std::error_code> try_lock(const std::filesystem::path& path, unsigned mode = 0600);

  bool held() const { return fd_ >= 0; }
  // Unlocks and closes; a failure is ignored (closing releases the lock anyway).
  void unlock();
  // Unlocks and closes, returning the unlock's failure; the file is closed either way.
  std::expected<void, std::error_code> release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvane::platform
