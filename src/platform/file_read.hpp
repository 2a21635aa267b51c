#pragma once
// Reading files that someone else may have put in our way: the open never blocks, only regular files are read, and
// a size cap holds even when the file grows while it is read.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace corvane::platform {

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

// A regular file opened read-only by open_regular_file; closed when destroyed.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}
  ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  int fd() const { return fd_; }
  // The size fstat saw when the file was opened.
  std::size_t size_at_open() const { return size_; }
  // Reads from the current position to the end of the file. Fails with std::errc::file_too_large as soon as more
  // than `max_bytes` would be read, and with std::errc::not_enough_memory when the bytes do not fit in memory.
  std::expected<std::string, std::error_code> read_all(std::size_t max_bytes = kNoSizeLimit);

 private:
  friend std::expected<ReadOnlyFile, std::error_code> open_regular_file(const std::filesystem::path& path);

  int fd_ = -1;
  std::size_t size_ = 0;
};

// Opens `path` for reading without blocking (a FIFO without a writer would block the open) and keeps it only when
// it is a regular file: a folder fails with std::errc::is_a_directory, a FIFO, socket or device with
// std::errc::invalid_argument. Other failures carry the open's errno (no_such_file_or_directory, ...).
std::expected<ReadOnlyFile, std::error_code> open_regular_file(const std::filesystem::path& path);

// open_regular_file, then the whole file; a file whose size is already above `max_bytes` is refused with
// std::errc::file_too_large before anything is read.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes = kNoSizeLimit);

}  // namespace corvane::platform
