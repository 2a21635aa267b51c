// The test program's entry. With "--chat-driver" it runs the chat itself on the real standard streams, so the
// end-to-end tests (a pipe, or a terminal under tmux) can drive a real process; otherwise it runs the tests.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat/chat_harness.hpp"

namespace CORVANE_UNITY_ID {

// Writes everything to two buffers: the terminal, and a file that keeps the exact bytes for the test to read.
class TeeBuffer final : public std::streambuf {
 public:
  TeeBuffer(std::streambuf* a, std::streambuf* b) : a_(a), b_(b) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (a_->sputc(ch) == traits_type::eof() || b_->sputc(ch) == traits_type::eof()) return traits_type::eof();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    a_->sputn(s, n);
    return b_->sputn(s, n);
  }
  int sync() override { return (a_->pubsync() == 0 && b_->pubsync() == 0) ? 0 : -1; }

 private:
  std::streambuf* a_;
  std::streambuf* b_;
};

// --chat-driver [--transcript FILE] [--pid FILE] [chat arguments...]
int run_driver(int argc, char** argv) {
  std::vector<std::string> args{"corvane", "chat"};
  std::ofstream transcript;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--transcript" && i + 1 < argc) {
      transcript.open(argv[++i], std::ios::binary);
    } else if (arg == "--pid" && i + 1 < argc) {
      std::ofstream(argv[++i]) << ::getpid() << "\n";
    } else {
      args.emplace_back(arg);
    }
  }
  TeeBuffer tee(std::cout.rdbuf(), transcript.rdbuf());
  std::ostream out(transcript.is_open() ? static_cast<std::streambuf*>(&tee) : std::cout.rdbuf());
  corvane::cli::Console console{std::cin, out, std::cerr, ::isatty(0) == 1, 0};
  corvane::cli::test::run_chat_to_end(args, console, [] { return std::make_unique<corvane::cli::test::FakeBackend>(); });
  out.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--chat-driver") return CORVANE_UNITY_ID::run_driver(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
