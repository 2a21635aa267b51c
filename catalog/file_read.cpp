/*
 * Reads a whole file into a string under a byte cap. The size from fstat refuses an oversized
 * regular file before any read, and the loop then enforces the cap on the bytes that really
 * arrive.
 */
#include "catalog/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvane::catalog {
namespace {
std::error_code os_error(int err) { return std::error_code(err, std::generic_category()); }

// Owns the descriptor so that each return after the open closes it; copying is deleted because two
// owners would close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

std::expected<std::string, std::error_code> read_file_capped(const std::filesystem::path& path,
                                                             std::size_t max_bytes) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(os_error(errno));
  Fd fd(raw);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }

  std::string out;
  // Pipes and devices report no useful size, so only regular files reserve space.
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // `out` never exceeds the cap, so the subtraction cannot wrap. With a cap of 100000 and 65536
    // bytes held, a read of 34465 is refused.
    if (got > max_bytes - out.size()) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    out.append(buffer, got);
  }
  return out;
}

}  // namespace corvane::catalog
