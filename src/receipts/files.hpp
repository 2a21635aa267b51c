#pragma once
// File work of the receipt store. Every failure is the store's "unavailable"; only a missing file is told apart
// where the store needs to know. Files we create are 0600 (receipts hold conversation data) and opened without
// following a symbolic link; interrupted calls are retried.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "receipts/error.hpp"

namespace corvane::receipts {

// The largest receipt file, and the most read_file_bounded hands back.
inline constexpr std::uint64_t kMaxReceiptBytes = 4194304;

// An open file descriptor, closed when destroyed.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // The size fstat reports now.
  ReceiptResult<std::uint64_t> size() const;
  ReceiptResult<void> write_all(std::string_view bytes);
  // Up to `capacity` bytes from the current position; 0 at the end of the file.
  ReceiptResult<std::size_t> read_some(char* buffer, std::size_t capacity);
  ReceiptResult<void> seek(std::uint64_t offset);
  ReceiptResult<void> truncate(std::uint64_t size);
  // fsync: the data and the size reach the disk.
  ReceiptResult<void> sync();
  // Closes now, reporting a failed close.
  ReceiptResult<void> close();

 private:
  int fd_ = -1;
};

// Collects small writes and hands them to the file in large ones.
class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(File& file) : file_(file) {}
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  ReceiptResult<void> write(std::string_view bytes);
  // Writes what is buffered; the caller syncs the file.
  ReceiptResult<void> flush();

 private:
  File& file_;
  std::string buffer_;
};

// Reading and appending, created when missing (the lock file, journal appends).
ReceiptResult<File> open_append_create(const std::filesystem::path& path);
// Writing, created or truncated (the temporary receipt file, journal rewrites).
ReceiptResult<File> create_truncate(const std::filesystem::path& path);
// Reading; nothing when the file does not exist.
ReceiptResult<std::optional<File>> open_read(const std::filesystem::path& path);
// create_truncate, all bytes, fsync, close.
ReceiptResult<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// Renames `from` (which must exist) over `to`. The caller syncs the folder.
ReceiptResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// At most kMaxReceiptBytes of a regular file; nothing when it is missing; a larger file fails.
ReceiptResult<std::optional<std::string>> read_file_bounded(const std::filesystem::path& path);
// The size from the file's metadata (not following a final symbolic link); nothing when it does not exist. Any
// other failure to learn about the file fails: the caller must not take it for absent.
ReceiptResult<std::optional<std::uint64_t>> existing_file_size(const std::filesystem::path& path);
// true when the file was deleted, false when it did not exist.
ReceiptResult<bool> remove_file(const std::filesystem::path& path);

// Whole seconds since the Unix epoch; a clock before the epoch fails.
ReceiptResult<std::uint64_t> unix_now_secs();
// Replaces the clock for every thread until reset with nothing (tests).
void set_unix_now_override(std::optional<std::int64_t> seconds);

}  // namespace corvane::receipts
