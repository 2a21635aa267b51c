/*
 * Writes go straight to the C stream, with errno cleared before each write or flush so that a
 * failure is recorded with its own cause. Two atomics keep the outcome: the first error, and
 * whether a stream closed at start was written to. failure() reports a recorded error ahead of the
 * closed state.
 */
#include "platform/stdio_output.hpp"

#include <cerrno>

#include "platform/standard_descriptors.hpp"

namespace corvane::platform {

std::string output_failure_text(const OutputFailure& failure) {
  if (failure.closed_at_start) return std::string(kStandardOutputClosed);
  return failure.error.message();
}

std::optional<OutputFailure> StdioOutputBuffer::failure() const noexcept {
  if (const int error = first_error_.load(std::memory_order_relaxed); error != 0) {
    return OutputFailure{false, std::error_code(error, std::generic_category())};
  }
  if (closed_at_start_ && written_.load(std::memory_order_relaxed)) return OutputFailure{true, {}};
  return std::nullopt;
}

void StdioOutputBuffer::note_written() noexcept {
  if (closed_at_start_) written_.store(true, std::memory_order_relaxed);
  errno = 0;
}

void StdioOutputBuffer::note_error() noexcept {
  // C's stream functions set errno from the failed write(2); a failure without one still counts.
  const int error = errno != 0 ? errno : EIO;
  // The exchange succeeds only while the stored value is 0, so an EIO after ENOSPC is dropped.
  int none = 0;
  first_error_.compare_exchange_strong(none, error, std::memory_order_relaxed);
}

StdioOutputBuffer::int_type StdioOutputBuffer::overflow(int_type ch) {
  // With eof there is no character to write, so this only flushes; not_eof turns success into a
  // value other than eof.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(ch) : ch;
  note_written();
  if (std::putc(traits_type::to_char_type(ch), file_) == EOF) {
    note_error();
    return traits_type::eof();
  }
  return ch;
}

std::streamsize StdioOutputBuffer::xsputn(const char_type* text, std::streamsize count) {
  if (count <= 0) return 0;
  note_written();
  const std::size_t put = std::fwrite(text, 1, static_cast<std::size_t>(count), file_);
  if (put < static_cast<std::size_t>(count)) note_error();
  return static_cast<std::streamsize>(put);
}

int StdioOutputBuffer::sync() {
  // Not done through note_written(), because a flush alone must not count as lost output.
  errno = 0;
  if (std::fflush(file_) == 0) return 0;
  note_error();
  return -1;
}

}  // namespace corvane::platform
