#pragma once
// An output stream buffer over a C stream that remembers why its output was lost.
#include <atomic>
#include <cstdio>
#include <optional>
#include <streambuf>
#include <string>
#include <system_error>

namespace corvane::platform {

// Why output written through a StdioOutputBuffer did not reach its reader.
struct OutputFailure {
  // Written while the stream's descriptor was the /dev/null stand-in for one closed at start.
  bool closed_at_start = false;
  // Else the error of the write or flush that failed first.
  std::error_code error;
};

// "standard output is closed" for output written while it was closed at start, else the error's text ("No space
// left on device").
std::string output_failure_text(const OutputFailure& failure);

// Hands every write straight to `file` (putc, fwrite, fflush), as the standard streams do while they are in step
// with C's, so output is buffered and interleaved exactly as theirs; and keeps the first failure, which the standard
// streams only turn into a failed state. A failed write or flush fails the ostream as it would fail std::cout.
class StdioOutputBuffer final : public std::streambuf {
 public:
  // `closed_at_start`: the descriptor behind `file` was closed when the process started; anything written is then
  // counted as lost, though it still goes where the descriptor now leads.
  StdioOutputBuffer(std::FILE* file, bool closed_at_start) noexcept : file_(file), closed_at_start_(closed_at_start) {}

  std::optional<OutputFailure> failure() const noexcept;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char_type* text, std::streamsize count) override;
  int sync() override;

 private:
  void note_written() noexcept;
  void note_error() noexcept;

  std::FILE* file_;
  const bool closed_at_start_;
  std::atomic<bool> written_{false};
  std::atomic<int> first_error_{0};
};

}  // namespace corvane::platform
