/*
 * Opens a path, checks on the descriptor what kind of file it is, and reads it into a string in
 * chunks. The descriptor belongs to a ReadOnlyFile from the moment the open succeeds, so each
 * later failure closes it. The size seen at open serves for an early refusal and as a reservation
 * hint, while the reading loop enforces the cap on the bytes that really arrive.
 */
#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

namespace corvane::platform {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, std::error_code> ReadOnlyFile::read_all(std::size_t max_bytes) {
  std::string out;
  try {
    // Only a hint: the file may have grown or shrunk since, and the loop reads until read returns
    // zero.
    out.reserve(std::min(size_, max_bytes));
    std::array<char, 65536> buffer;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (n == 0) return out;
      const auto got = static_cast<std::size_t>(n);
      // The string never grows past `max_bytes`, so the subtraction cannot wrap. With a cap of 100
      // and 60 bytes kept, a chunk of 41 fails and one of 40 fits.
      if (got > max_bytes - out.size()) return std::unexpected(std::make_error_code(std::errc::file_too_large));
      out.append(buffer.data(), got);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

std::expected<ReadOnlyFile, std::error_code> open_regular_file(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NOCTTY keeps a terminal at this path from becoming the process's controlling terminal
    // before the type check refuses it.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  ReadOnlyFile file(fd);
  struct stat st {};
  // Asking the descriptor and not the path means that the file checked is the file read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Reads of a regular file do not care, but whoever reads the descriptor later expects ordinary blocking reads.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file.size_ = static_cast<std::size_t>(st.st_size);
  return file;
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  if (file->size_at_open() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return file->read_all(max_bytes);
}

}  // namespace corvane::platform
