#include "cli/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "json/text.hpp"
#include "json/utf8.hpp"
#include "platform/terminal.hpp"

namespace corvane::cli {

namespace {

// After a lone ESC byte, how long to wait for the rest of an escape sequence. Terminals send a whole sequence
// in one write, so a short wait separates the Escape key from Alt+key and cursor keys.
constexpr int kEscapeSequenceWaitMs = 50;

enum class ReadStatus { Byte, Timeout, Failed };

struct ReadResult {
  ReadStatus status;
  unsigned char byte = 0;
};

// One byte; with a timeout (ms >= 0) nothing may come. End of input counts as a failed read.
ReadResult read_byte(int fd, int timeout_ms = -1) {
  for (;;) {
    if (timeout_ms >= 0) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return {ReadStatus::Failed};
      }
      if (ready == 0) return {ReadStatus::Timeout};
    }
    unsigned char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return {ReadStatus::Byte, byte};
    if (n < 0 && errno == EINTR) continue;
    return {ReadStatus::Failed};
  }
}

// Skips what follows an ESC: a CSI sequence (ESC [ parameters final), an SS3 key (ESC O x), or the key pressed with
// Alt (ESC and one character). Returns false when the read failed.
bool skip_escape_sequence(int fd) {
  ReadResult next = read_byte(fd, kEscapeSequenceWaitMs);
  if (next.status == ReadStatus::Timeout) return true;  // the Escape key alone
  if (next.status == ReadStatus::Failed) return false;
  if (next.byte == '[') {
    // Parameter and intermediate bytes are 0x20..0x3F; the final byte is 0x40..0x7E. The length is bounded so a
    // stray "ESC [" cannot swallow the rest of the line.
    for (int i = 0; i < 32; ++i) {
      const ReadResult b = read_byte(fd, kEscapeSequenceWaitMs);
      if (b.status == ReadStatus::Failed) return false;
      if (b.status == ReadStatus::Timeout || (b.byte >= 0x40 && b.byte <= 0x7E)) return true;
    }
    return true;
  }
  if (next.byte == 'O') return read_byte(fd, kEscapeSequenceWaitMs).status != ReadStatus::Failed;
  // Alt with a character: drop the character's continuation bytes too.
  const unsigned char lead = next.byte;
  const int continuation = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  for (int i = 0; i < continuation; ++i) {
    if (read_byte(fd, kEscapeSequenceWaitMs).status == ReadStatus::Failed) return false;
  }
  return true;
}

void write_flush(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
}

// Removes the last whole character; the buffer only ever holds valid UTF-8.
void pop_last_char(std::string& buffer) {
  std::size_t end = buffer.size();
  do {
    --end;
  } while (end > 0 && (static_cast<unsigned char>(buffer[end]) & 0xC0) == 0x80);
  buffer.resize(end);
}

}  // namespace

std::optional<std::string> read_line_keys(int fd, std::ostream& out) {
  std::string buffer;
  std::optional<unsigned char> unread;  // a byte that ended a broken character, looked at again as a key
  for (;;) {
    unsigned char b = 0;
    if (unread) {
      b = *std::exchange(unread, std::nullopt);
    } else {
      const ReadResult key = read_byte(fd);
      if (key.status != ReadStatus::Byte) return std::nullopt;
      b = key.byte;
    }

    if (b == '\r' || b == '\n') {
      write_flush(out, "\n");
      return std::string(json::trim_unicode_space(buffer));
    }
    if (b == 0x7F || b == 0x08) {
      if (!buffer.empty()) {
        pop_last_char(buffer);
        write_flush(out, "\x08 \x08");
      }
      continue;
    }
    if (b == 0x03 || b == 0x04) {  // Ctrl-C, Ctrl-D
      write_flush(out, "\n");
      return std::nullopt;
    }
    if (b == 0x1B) {
      if (!skip_escape_sequence(fd)) return std::nullopt;
      continue;
    }
    if (b < 0x20) continue;  // Tab and the other Control keys

    // A character: its continuation bytes follow. It is kept only when it is valid UTF-8 and not a C1 control.
    std::string ch(1, static_cast<char>(b));
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    while (ch.size() < length) {
      const ReadResult more = read_byte(fd);
      if (more.status != ReadStatus::Byte) return std::nullopt;
      if ((more.byte & 0xC0) != 0x80) {
        unread = more.byte;
        break;
      }
      ch += static_cast<char>(more.byte);
    }
    const auto decoded = json::decode_utf8_at(ch, 0);
    if (!decoded || decoded->length != ch.size() || (decoded->code >= 0x80 && decoded->code <= 0x9F)) continue;
    buffer += ch;
    write_flush(out, ch);
  }
}

std::optional<std::string> read_chat_line(int fd, std::ostream& out) {
  const platform::TerminalGuard raw(fd, platform::TerminalMode::Raw);
  if (!raw.active()) return std::nullopt;
  return read_line_keys(fd, out);
}

}  // namespace corvane::cli
