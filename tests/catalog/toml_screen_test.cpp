/*
 * Exercises screen_toml_text, which looks over TOML text before the parser sees it and reports the
 * first misplaced non-ASCII character, or nothing. One table lists texts that must be refused
 * together with the reported position, the other lists texts that must pass. Many entries are near
 * twins across the tables, differing in whether the character sits inside a string or comment.
 */
#include "catalog/toml_screen.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

// Each refused text reaches unreachable code in toml++ 3.3 (seen under -fsanitize=unreachable); each accepted one
// holds its non-ASCII characters where the library reads them as text.
TEST(TomlScreen, RefusesNonAsciiWhereTheLibraryLooksForWhiteSpace) {
  // Line and column count from 1, and the column counts characters. The offset counts bytes from
  // 0.
  struct Refused {
    std::string text;
    std::size_t line, column, offset;
  };
  const Refused refused[] = {
      {"cl\u00e9 = 1", 1, 3, 2},
      {"x = \u00e9", 1, 5, 4},
      {"[tabl\u00e9]", 1, 6, 5},
      {"a.\u00e9 = 1", 1, 3, 2},
      {"x = 1\u00e9", 1, 6, 5},
      {"x = [\u00e9]", 1, 6, 5},
      {"x = {\u00e9 = 1}", 1, 6, 5},
      {"x = 1\n \u00e9 = 2", 2, 2, 7},
      {"x = \"a\" \u00e9", 1, 9, 8},
      {"x = 1\"\u00e9\"", 1, 7, 6},
      {"x = \"\"\"a\"\"\"\u00e9", 1, 12, 11},
      {"x = '\u00e9' \u00e9", 1, 9, 9},
      {"[a]\n\"b\"\u00e9 = 1", 2, 4, 7},
      {"x = 2024-01-01T\u00e9", 1, 16, 15},
      {"x = \"\"\"a\\\n  \u00e9\"\"\"", 2, 3, 12},
      {"x = \"\"\"a\\\r\n \u00e9\"\"\"", 2, 2, 12},
      {"x = \"\"\"a\\ \u00e9\"\"\"", 1, 11, 10},
      {"x = \"\"\"\\\u00e9\"\"\"", 1, 9, 8},
      {"\xc2\xa0x = 1", 1, 1, 0},
      {"x = 1\xef\xbb\xbf", 1, 6, 5},
      {"x = 1 \xff", 1, 7, 6},
      {"x = [1 \"\u00e9\"]", 1, 9, 8},
      {"x = \"a\"\"\u00e9\"", 1, 9, 8},
      {"x = true'\u00e9'", 1, 10, 9},
      {"# \u00e9\nx = 1 # \u00e9\n\u00e9", 3, 1, 16},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    const auto found = screen_toml_text(r.text);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->line, r.line);
    EXPECT_EQ(found->column, r.column);
    EXPECT_EQ(found->offset, r.offset);
    EXPECT_FALSE(found->message.empty());
  }
  // The length is in bytes: 2 for é in UTF-8, and 1 for a byte that can't start a character.
  EXPECT_EQ(screen_toml_text("cl\u00e9 = 1")->length, 2u);
  EXPECT_EQ(screen_toml_text("x = \xff")->length, 1u);
}

TEST(TomlScreen, AcceptsNonAsciiInStringsAndComments) {
  // Covers the quoting corners where a scanner could lose track of the string's end: escaped
  // quotes and backslashes, and multi-line strings closed by five quotes, two of which are
  // content. A byte order mark passes at the very start, though the same bytes after a value are
  // refused above.
  const std::string accepted[] = {
      "",
      "a = 1 # \u00e9",
      "k = \"\u00e9\"",
      "\"cl\u00e9\" = 1",
      "a.\"\u00e9\".c = 1",
      "x = '\u00e9'",
      "x = '''\u00e9\n\u00e9'''",
      "x = \"\"\"\u00e9\\\n  a\"\"\"",
      "x = \"\"\"a\\n\u00e9\"\"\"",
      "x = \"a\\\\\u00e9\"",
      "x = \"a\\\"\u00e9\"",
      "x = \"\"\"a\"\"\"\"\"\n# \u00e9",
      "x = '''a'''''\n# \u00e9",
      "x = [\"\u00e9\", '\u00e9', { y = \"\u00e9\" }] # \u00e9",
      "x = [\n  \"\u00e9\", # \u00e9\n  '\u00e9'\n]",
      "a . \"\u00e9\" = 1\n[ \"\u00e9\" . '\u00e9' ]\n[[\"\u00e9\"]]\nx = {a.\"\u00e9\"=1,\"\u00e9\"=2}",
      "\xef\xbb\xbfx = 1",
      "#\xe2\x80\xa8\nk = 1",
  };
  for (const auto& text : accepted) EXPECT_FALSE(screen_toml_text(text)) << text;
}

}  // namespace
}  // namespace corvane::catalog
