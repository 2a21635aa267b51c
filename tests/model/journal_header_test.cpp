/*
 * Checks the reader that turns the first line of a journal into a header, comparing whole headers
 * on success and the full error text with its position on failure. The line may be an object with
 * members in free order or an array of five places, and a line ending after it is accepted.
 */
#include "model/journal_header.hpp"

#include <gtest/gtest.h>

#include "json/record_error.hpp"

namespace corvane::model {
namespace CORVANE_UNITY_ID {

TEST(JournalHeader, ReadsTheFirstLine) {
  auto h = journal_header_from_text(
      R"({"version":1,"generation":"g-1","legacy_count":0,"legacy_bytes":0,"legacy_complete":true})" "\n");
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(*h, (JournalHeader{1, "g-1", 0, 0, true}));

  // The unknown member extra is skipped, and 255 is the largest version a u8 holds; 256 fails in
  // the table below.
  auto unknown = journal_header_from_text(
      R"({"legacy_complete":false,"extra":[1],"legacy_bytes":7,"legacy_count":3,"generation":"g","version":255})");
  ASSERT_TRUE(unknown) << unknown.error().to_string();
  EXPECT_EQ(*unknown, (JournalHeader{255, "g", 3, 7, false}));

  auto array = journal_header_from_text(R"([1,"g",2,3,true])" "\r\n");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(*array, (JournalHeader{1, "g", 2, 3, true}));
}

TEST(JournalHeader, Faults) {
  struct Case {
    const char* line;
    const char* error;
  };
  // Columns count the consumed characters plus one: {"version":256 is 14 characters, so the error
  // is at 15. With six elements the reader stops at the comma after the fifth, character 16, hence
  // column 17. An empty line has consumed nothing and fails at column 1.
  const Case cases[] = {
      {R"({"version":256,"generation":"g","legacy_count":0,"legacy_bytes":0,"legacy_complete":true})",
       "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {R"({"version":-1,"generation":"g","legacy_count":0,"legacy_bytes":0,"legacy_complete":true})",
       "invalid value: integer `-1`, expected u8 at line 1 column 14"},
      {R"({"version":1.0,"generation":"g","legacy_count":0,"legacy_bytes":0,"legacy_complete":true})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 15"},
      {R"({"version":1,"legacy_count":0,"legacy_bytes":0,"legacy_complete":true})",
       "missing field `generation` at line 1 column 71"},
      {R"({"version":1,"generation":"g","generation":"h","legacy_count":0,"legacy_bytes":0,"legacy_complete":true})",
       "duplicate field `generation` at line 1 column 44"},
      {R"([1,"g",0,0])", "invalid length 4, expected struct JournalHeader with 5 elements at line 1 column 12"},
      {R"([1,"g",0,0,true,1])", "trailing characters at line 1 column 17"},
      {R"({"version":1,"generation":"g","legacy_count":0,"legacy_bytes":0,"legacy_complete":true}x)",
       "trailing characters at line 1 column 88"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto h = journal_header_from_text(c.line);
    // Has to stop the test, since error() may be called only when there is no header.
    ASSERT_FALSE(h) << c.line;
    EXPECT_EQ(h.error().to_string(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace corvane::model
