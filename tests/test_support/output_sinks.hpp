#pragma once
// C streams that lead where output is kept or lost: a file, /dev/null, /dev/full (every write that reaches it
// fails with ENOSPC), or a pipe whose reader has gone (every write fails with EPIPE while SIGPIPE is ignored).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::test_support {

enum class Sink { File, Null, Full, GoneReader };

// Ignores SIGPIPE for its lifetime, so a write to a gone reader fails with EPIPE instead of ending the tests.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction saved_{};
};

// An open C stream to `sink`; `file_path` is where a File sink writes. SIGPIPE is ignored while it is open (its
// close flushes too).
class SinkStream {
 public:
  SinkStream(Sink sink, const std::filesystem::path& file_path) {
    switch (sink) {
      case Sink::File:
        file_ = std::fopen(file_path.c_str(), "w");
        break;
      case Sink::Null:
        file_ = std::fopen("/dev/null", "w");
        break;
      case Sink::Full:
        file_ = std::fopen("/dev/full", "w");
        break;
      case Sink::GoneReader: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) break;
        ::close(p[0]);
        file_ = ::fdopen(p[1], "w");
        if (file_ == nullptr) ::close(p[1]);
        break;
      }
    }
    if (file_ == nullptr) throw std::runtime_error("cannot open the output sink");
  }
  ~SinkStream() { std::fclose(file_); }
  SinkStream(const SinkStream&) = delete;
  SinkStream& operator=(const SinkStream&) = delete;

  std::FILE* get() const { return file_; }

 private:
  IgnoreSigpipe quiet_;
  std::FILE* file_ = nullptr;
};

}  // namespace corvane::test_support
