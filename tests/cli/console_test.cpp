#include "cli/console.hpp"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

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

}  // namespace
}  // namespace corvane::cli
