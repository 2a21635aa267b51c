/*
 * Checks what may reach the terminal and what exit status a command ends with. The two escaping
 * functions turn control characters into visible text and differ in how they treat line breaks and
 * tabs. finish_output then decides whether the printed text really got out; the tests run it over
 * real output sinks through a StdioOutputBuffer, and once over a plain stream without one.
 */
#include "cli/console.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/config_commands.hpp"
#include "test_support/output_sinks.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

TEST(EscapeControlChars, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"a\rb", "a\\rb"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"\xC2\x80\xC2\x9B\xC2\x9F", "\\u{80}\\u{9b}\\u{9f}"},          // C1 controls
      {"\xC2\xA0 caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "\xC2\xA0 caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},                               // U+2028 is not a control character
      {"bad\x9B[2J", "bad\xEF\xBF\xBD[2J"},                           // a lone 8-bit CSI byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                       // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},       // surrogate
      {"cut\xE2\x80", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},                 // truncated at the end
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_control_chars(in), out) << in;
}

// Stricter than the table above: a line feed is escaped too, so server text cannot start a line
// that looks like the prompt.
TEST(EscapeServerText, LineBreaksAndTabsStayOnTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABCD-1234", "ABCD-1234"},
      {"AB\ncorvane> ", "AB\\u{a}corvane> "},
      {"A\tB", "A\\u{9}B"},
      {"A\rB", "A\\rB"},
      {"\x1b[2J", "\\u{1b}[2J"},
      {"\xC2\x85next", "\\u{85}next"},  // NEL
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_server_text(in), out) << in;
}

using test_support::Sink;

struct FinishCase {
  Sink sink;
  bool closed_at_start;
  std::string printed;
  int status;
  int expected_status;
  std::string expected_err;
};

// Lost output turns status 0 into 1, while a status that is already nonzero is kept. A closed
// output matters only if something was printed.
TEST(FinishOutput, FailsWhenWhatWasPrintedIsLost) {
  const std::string full = "cannot write output: No space left on device\n";
  const std::vector<FinishCase> cases = {
      {Sink::File, false, "value\n", 0, 0, ""},
      {Sink::File, false, "value\n", 2, 2, ""},  // a command's own failure stands
      {Sink::Full, false, "value\n", 0, 1, full},
      {Sink::Full, false, "value\n", 3, 3, full},
      {Sink::GoneReader, false, "value\n", 0, 1, ""},  // no word for a reader that has gone
      {Sink::Null, true, "value\n", 0, 1, "cannot write output: standard output is closed\n"},
      {Sink::Null, true, "", 1, 1, ""},  // nothing printed, nothing lost
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    test_support::SinkStream file(c.sink, dir.path() / "out");
    platform::StdioOutputBuffer buffer(file.get(), c.closed_at_start);
    std::ostream out(&buffer);
    std::istringstream in;
    std::ostringstream err;
    Console console{in, out, err, false, 0, &buffer};
    out << c.printed;
    EXPECT_EQ(finish_output(console, c.status), c.expected_status) << c.printed << c.status;
    EXPECT_EQ(err.str(), c.expected_err);
  }
}

// A stream that keeps no record of its failures still fails the command.
TEST(FinishOutput, AFailedStreamWithoutRecordFailsToo) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  Console console{in, out, err};
  EXPECT_EQ(finish_output(console, 0), 0);
  // The console has no buffer to tell the cause, so the bad stream state alone yields the general
  // input/output error.
  out.setstate(std::ios::badbit);
  EXPECT_EQ(finish_output(console, 0), 1);
  EXPECT_EQ(err.str(), "cannot write output: Input/output error\n");
}

}  // namespace
}  // namespace corvane::cli
