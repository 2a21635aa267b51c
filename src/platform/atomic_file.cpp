/*
 * Replaces files through a temporary sibling and creates folders, reporting failures as error
 * codes taken from errno. Replacing a file runs open, write, fsync, close and rename in that
 * order, and a failure up to the rename removes the temporary file and leaves the target
 * untouched. Both folder functions share one recursive helper and differ in the mode they pass and
 * in what they do with a folder that already exists.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

namespace corvane::platform {
namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::string random_suffix() {
  // sizeof counts the terminating NUL, so the index below is taken modulo 36 and never picks it.
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(12, 'x');
  for (auto& c : out) c = kChars[rng() % (sizeof(kChars) - 1)];
  return out;
}

std::expected<void, std::error_code> make_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Parents are made first, by recursion. A root path is its own parent, so the comparison ends
  // the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = make_dirs(dir.parent_path(), mode); !r) return r;
  }
  // EEXIST is accepted because another process may have made the folder since the check above; the
  // next line then makes sure that what exists is a folder and not a file.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(last_error());
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}
}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the rest is sent: if 4096 of 10000 bytes went out, the next round
    // starts at byte 4096.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// `sync` (fsync or syncfs) on the open folder.
std::expected<void, std::error_code> sync_through_dir(const std::filesystem::path& dir, int (*sync)(int)) {
  // The parent path of a bare file name is empty, which here means the current folder.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  const int rc = sync(fd);
  // Read before the close, which may overwrite errno; it is used only when the sync failed.
  const auto err = last_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(err);
  return {};
}

}  // namespace

std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir) {
  return sync_through_dir(dir, ::fsync);
}

std::expected<void, std::error_code> sync_file_system(const std::filesystem::path& dir) {
  return sync_through_dir(dir, ::syncfs);
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                       FileSecrecy secrecy) {
  const auto dir = path.parent_path();
  const mode_t mode = secrecy == FileSecrecy::Secret ? 0600 : 0644;
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // O_EXCL below makes a name that is already taken an error instead of writing into another
  // writer's file.
  const auto tmp = (dir.empty() ? std::filesystem::path(".") : dir) /
                   ("." + path.filename().string() + ".tmp-" + random_suffix());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  // The umask may have cleared bits of a normal file; a secret file must be exactly 0600 either way.
  ::fchmod(fd, mode);
  // The data must be on disk before the rename; otherwise a crash could leave the target's name on
  // an incomplete file.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    const auto err = last_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::close(fd) != 0) {
    const auto err = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto err = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // An error from here comes after the rename, so the target already has the new content even
  // though the call reports failure.
  return sync_dir(dir);
}

std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
  // A folder that existed before may be open to others; secrets go in only once it is not. Only the user's own
  // folder is changed, and never through a symbolic link. The usual case, a folder that is there, costs one open.
  const auto open_dir = [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
  int fd = open_dir();
  if (fd < 0) {
    if (auto made = make_dirs(dir, 0700); !made) return made;
    fd = open_dir();
    if (fd < 0) return {};
  }
  struct stat st {};
  // Owner and mode are read from the open descriptor, so the check and the change concern the same
  // folder. Mode 0750 gives 0050 under the mask and is tightened; 0700 gives zero and is left
  // alone.
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0) {
    if (::fchmod(fd, 0700) != 0) {
      const auto err = last_error();
      ::close(fd);
      return std::unexpected(err);
    }
  }
  ::close(fd);
  return {};
}

std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& dir) { return make_dirs(dir, 0755); }

}  // namespace corvane::platform
