/*
 * Keeps one append-only descriptor and writes each line to it under a mutex; the object owns the
 * descriptor and closes it when the last shared owner lets go.
 */
#include "cli/chat_request_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::cli {

std::expected<std::shared_ptr<ChatRequestLog>, std::error_code> ChatRequestLog::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::shared_ptr<ChatRequestLog>(new ChatRequestLog(fd));
}

ChatRequestLog::~ChatRequestLog() { ::close(fd_); }

void ChatRequestLog::write_line(std::string_view json_line) {
  std::string line;
  line.reserve(json_line.size() + 1);
  line.append(json_line);
  line += '\n';
  std::lock_guard lock(mutex_);
  std::string_view rest = line;
  // A short write goes on with the remaining bytes and an interrupted one is retried. The lock is
  // held throughout, so no other thread using this object can write between the pieces.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace corvane::cli
