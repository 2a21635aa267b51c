#pragma once
// The request log as the chat sees it: one file opened for appending (created when missing) that takes whole
// JSON lines. The records themselves are made by the turn; writes are serialised and their failures dropped.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::cli {

class ChatRequestLog {
 public:
  // Opens `path` for appending, creating it when missing; the operating system's error otherwise.
  static std::expected<std::shared_ptr<ChatRequestLog>, std::error_code> open(const std::string& path);

  ~ChatRequestLog();
  ChatRequestLog(const ChatRequestLog&) = delete;
  ChatRequestLog& operator=(const ChatRequestLog&) = delete;

  // Appends `json_line` and a line feed in one write, so concurrent writers never interleave inside a line.
  // A failed write is dropped without a message.
  void write_line(std::string_view json_line);

 private:
  explicit ChatRequestLog(int fd) : fd_(fd) {}

  std::mutex mutex_;
  int fd_;
};

}  // namespace corvane::cli
