#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/line_reader.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

// Feeds `keys` through a pipe (closed after them) to the key loop; returns the line and the echo.
std::pair<std::optional<std::string>, std::string> type_keys(std::string_view keys) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  if (::write(fds[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) throw std::runtime_error("write");
  ::close(fds[1]);
  std::ostringstream echo;
  auto line = read_line_keys(fds[0], echo);
  ::close(fds[0]);
  return {line, echo.str()};
}

struct KeyCase {
  std::string keys;
  std::optional<std::string> line;
  std::string echo;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.keys); }

class LineReaderKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(LineReaderKeys, LineAndEcho) {
  const auto [line, echo] = type_keys(GetParam().keys);
  EXPECT_EQ(line, GetParam().line);
  EXPECT_EQ(echo, GetParam().echo);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, LineReaderKeys,
    ::testing::Values(
        KeyCase{"hi\r", "hi", "hi\n"}, KeyCase{"hi\n", "hi", "hi\n"},
        KeyCase{"  hi  \r", "hi", "  hi  \n"},  // trimmed result, echo as typed
        KeyCase{"   \r", "", "   \n"},
        KeyCase{"\x7f\x7fok\r", "ok", "ok\n"},           // Backspace on an empty buffer writes nothing
        KeyCase{"x\xC3\xA9\x7f\r", "x", "x\xC3\xA9\x08 \x08\n"},  // one erase for a two-byte character
        KeyCase{"\xF0\x9F\x98\x80\x7f" "a\r", "a", "\xF0\x9F\x98\x80\x08 \x08" "a\n"},
        KeyCase{"ab\x08\r", "a", "ab\x08 \x08\n"},     // ^H erases too
        KeyCase{"ab\x03", std::nullopt, "ab\n"},        // Ctrl-C
        KeyCase{"ab\x04", std::nullopt, "ab\n"},        // Ctrl-D
        KeyCase{"a\x01\x05\x15\t\x1a" "b\r", "ab", "ab\n"},       // other Control keys and Tab are ignored
        KeyCase{"a\x1b[D\x1b[A\x1b[1;5C\x1bOHb\r", "ab", "ab\n"},  // arrows, Ctrl+arrow, Home (SS3)
        KeyCase{"a\x1b[3~b\r", "ab", "ab\n"},                     // Delete
        KeyCase{"a\x1b" "xb\r", "ab", "ab\n"},                    // Alt+x
        KeyCase{"a\x1b\xC3\xA9" "b\r", "ab", "ab\n"},             // Alt with a two-byte character
        KeyCase{"a\xFF\xC3(b\r", "a(b", "a(b\n"},   // bytes that are not UTF-8 are dropped, the next key stays
        KeyCase{"a\xC3\rb", "a", "a\n"},            // a broken character does not swallow Enter
        KeyCase{"a\xC2\x85" "b\r", "ab", "ab\n"},   // a C1 control character is not echoed
        KeyCase{"abc", std::nullopt, "abc"},        // end of input without Enter
        KeyCase{"", std::nullopt, ""}));

TEST(LineReader, RawModeOnSomethingThatIsNoTerminalGivesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "hi\r", 3), 3);
  std::ostringstream echo;
  EXPECT_EQ(read_chat_line(fds[0], echo), std::nullopt);
  EXPECT_EQ(echo.str(), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace corvane::cli
