#include "json/text.hpp"

#include <gtest/gtest.h>

namespace corvane::json {
namespace CORVANE_UNITY_ID {

TEST(TrimUnicodeSpace, BothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\u2003x y\u2028\u0085"), "x y");
  EXPECT_EQ(trim_unicode_space("\u200b1"), "\u200b1");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_space(""), "");
  EXPECT_EQ(trim_unicode_space("\u3000"), "");
}

TEST(TrimUnicodeSpace, AsciiEndsAndOneSpaceEach) {
  EXPECT_EQ(trim_unicode_space("{\"a\": 1}"), "{\"a\": 1}");
  EXPECT_EQ(trim_unicode_space("x"), "x");
  EXPECT_EQ(trim_unicode_space(" x"), "x");
  EXPECT_EQ(trim_unicode_space("x\n"), "x");
  EXPECT_EQ(trim_unicode_space("x\u2003"), "x");
  EXPECT_EQ(trim_unicode_space("\u00a0x"), "x");
  EXPECT_EQ(trim_unicode_space("\x1f x \x7f"), "\x1f x \x7f");  // neither is white space
}

TEST(TrimUnicodeSpace, InvalidBytesAreNeverWhiteSpace) {
  EXPECT_EQ(trim_unicode_space("\xC2 x \xA0"), "\xC2 x \xA0");  // a lone lead byte and a lone continuation byte
  EXPECT_EQ(trim_unicode_space("\xC2\xA0x\xC2\xA0"), "x");     // U+00A0 itself is
}

TEST(CharBoundary, ContinuationBytesAreNotBoundaries) {
  const std::string_view text = "a\xC3\xA9";  // "a", then U+00E9 in two bytes
  EXPECT_TRUE(is_char_boundary(text, 0));
  EXPECT_TRUE(is_char_boundary(text, 1));
  EXPECT_FALSE(is_char_boundary(text, 2));
  EXPECT_TRUE(is_char_boundary(text, 3));   // the end
  EXPECT_FALSE(is_char_boundary(text, 4));  // past the end
}

TEST(AsciiLowercase, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("Gemini-3.1-PRO_x"), "gemini-3.1-pro_x");
  EXPECT_EQ(ascii_lowercase("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // "ÉTé": only the T changes
  EXPECT_EQ(ascii_lowercase(""), "");
}

TEST(AsciiIequals, OnlyTheCaseOfAsciiLettersMayDiffer) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"HTTPS:", "https:", true},
      {"", "", true},
      {"content-length", "content-lengt", false},
      {"a-b", "a_b", false},
      {"@", "`", false},                    // differ only in the case bit, but are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // "É" and "é": not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace corvane::json
