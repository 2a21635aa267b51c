/*
 * Thin wrappers over POSIX file calls that turn failures into the store's single error, dropping
 * errno once the cases that matter have been told apart. A File owns one descriptor, and moving it
 * leaves -1 behind so that one owner closes it. BufferedFileWriter only borrows its File, which
 * must outlive it, and bytes still buffered when the writer goes away are not written, so flush
 * comes before sync and close. To replace a file durably, write the new content with
 * write_file_synced, rename it with replace_file, then sync the folder.
 */
#include "receipts/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

#include "platform/file_read.hpp"

namespace corvane::receipts {
namespace {

// Applies only when the open creates the file; one that already exists keeps its mode.
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kWriterBuffer = 8192;

ReceiptResult<File> open_file(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    // O_NOFOLLOW checks the last path component only, so links among the parent folders are still
    // followed. O_CLOEXEC keeps the descriptor out of programs the process executes.
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return receipts_unavailable();
  return File(fd);
}

// The clock override: kNoOverride means the system clock.
constexpr std::int64_t kNoOverride = std::numeric_limits<std::int64_t>::min();
// Relaxed order is enough for this atomic: the value stands alone and publishes no other data.
std::atomic<std::int64_t> g_now_override{kNoOverride};

}  // namespace

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  // A close error is lost here, so code that must know about it calls close() first.
  if (fd_ >= 0) ::close(fd_);
}

ReceiptResult<std::uint64_t> File::size() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return receipts_unavailable();
  return static_cast<std::uint64_t>(st.st_size);
}

ReceiptResult<void> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the loop goes on with the
    // last 6. After a failure, the earlier part is already in the file.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return receipts_unavailable();
    }
    // No progress counts as failure, since retrying could loop forever.
    if (n == 0) return receipts_unavailable();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ReceiptResult<std::size_t> File::read_some(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return receipts_unavailable();
  }
}

ReceiptResult<void> File::seek(std::uint64_t offset) {
  // Checked before the cast, as a larger value would turn negative in the signed off_t.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return receipts_unavailable();
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return receipts_unavailable();
  return {};
}

ReceiptResult<void> File::truncate(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return receipts_unavailable();
  int rc;
  do {
    // The file position does not move, so a caller that goes on writing without O_APPEND has to
    // seek first.
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return receipts_unavailable();
  return {};
}

ReceiptResult<void> File::sync() {
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return receipts_unavailable();
  return {};
}

ReceiptResult<void> File::close() {
  // Closing twice is harmless: the first call leaves -1, which also keeps the destructor from
  // closing a number the system may have reused.
  if (fd_ < 0) return {};
  // A close interrupted by a signal has still released the descriptor on Linux: never retry it.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return receipts_unavailable();
  return {};
}

ReceiptResult<void> BufferedFileWriter::write(std::string_view bytes) {
  // With 8000 bytes buffered, 192 more fit exactly and wait, while 193 cause a flush first.
  // Flushing before a large direct write keeps the bytes in order.
  if (buffer_.size() + bytes.size() > kWriterBuffer) {
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= kWriterBuffer) return file_.write_all(bytes);
  }
  buffer_.append(bytes);
  return {};
}

ReceiptResult<void> BufferedFileWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = file_.write_all(buffer_);
  // Emptied even when the write failed, so a later flush cannot repeat bytes that partly reached
  // the file.
  buffer_.clear();
  return r;
}

ReceiptResult<File> open_append_create(const std::filesystem::path& path) {
  return open_file(path, O_RDWR | O_APPEND | O_CREAT);
}

ReceiptResult<File> create_truncate(const std::filesystem::path& path) {
  return open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
}

ReceiptResult<std::optional<File>> open_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<File>();
    return receipts_unavailable();
  }
  return std::optional<File>(File(fd));
}

ReceiptResult<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  // Truncation comes first, so a failure further down leaves `path` empty or partly written. The
  // early returns close the file through its destructor.
  auto file = create_truncate(path);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->write_all(bytes); !r) return r;
  if (auto r = file->sync(); !r) return r;
  return file->close();
}

ReceiptResult<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    // The source must be there, and be a file we may write, not a link to one elsewhere.
    auto source = open_file(from, O_RDWR);
    if (!source) return std::unexpected(source.error());
  }
  // Rename swaps the name in one step: whoever opens `to` gets the old file or the new one, never
  // a mixture.
  if (::rename(from.c_str(), to.c_str()) != 0) return receipts_unavailable();
  return {};
}

ReceiptResult<std::optional<std::string>> read_file_bounded(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxReceiptBytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return receipts_unavailable();
}

ReceiptResult<std::optional<std::uint64_t>> existing_file_size(const std::filesystem::path& path) {
  struct stat st{};
  // lstat looks at the link itself, so a symbolic link fails the regular-file test below, as a
  // folder does.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>();
    return receipts_unavailable();
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return receipts_unavailable();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

ReceiptResult<bool> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return receipts_unavailable();
}

ReceiptResult<std::uint64_t> unix_now_secs() {
  std::int64_t seconds = g_now_override.load(std::memory_order_relaxed);
  if (seconds == kNoOverride) {
    // Floor rounds down, not towards zero: half a second before the epoch gives -1 and fails
    // below, where truncation would give 0 and pass.
    seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  if (seconds < 0) return receipts_unavailable();
  return static_cast<std::uint64_t>(seconds);
}

void set_unix_now_override(std::optional<std::int64_t> seconds) {
  // Nothing is stored as the sentinel, which puts unix_now_secs back on the system clock.
  g_now_override.store(seconds.value_or(kNoOverride), std::memory_order_relaxed);
}

}  // namespace corvane::receipts
