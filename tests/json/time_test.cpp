/*
 * Covers reading and writing RFC 3339 timestamps, calendar dates and Unix seconds. Times are held
 * in UTC as nanoseconds since 1970, which bounds the years that can be read. parse_rfc3339() gives
 * an empty result on failure, while read_rfc3339() also tells the reason.
 */
#include "json/time.hpp"

#include <gtest/gtest.h>

namespace corvane::json {
namespace CORVANE_UNITY_ID {

using namespace std::chrono;

TEST(Rfc3339, ParsesToUtcAndWritesBack) {
  struct Case {
    const char* text;
    const char* written;
  };
  // The offset is subtracted: 01:30 at +02:00 is 23:30 UTC on the day before. A tenth fraction
  // digit is dropped, and second 60 becomes the first second of the next minute.
  const Case cases[] = {
      {"2024-05-06T10:00:00+02:00", "2024-05-06T08:00:00Z"},
      {"2024-05-06T01:30:00+02:00", "2024-05-05T23:30:00Z"},
      {"2024-05-06T23:30:00-05:30", "2024-05-07T05:00:00Z"},
      {"2024-05-06T10:00:00Z", "2024-05-06T10:00:00Z"},
      {"2024-05-06t10:00:00z", "2024-05-06T10:00:00Z"},
      {"2024-05-06 10:00:00Z", "2024-05-06T10:00:00Z"},
      {"2024-05-06T10:00:00.5Z", "2024-05-06T10:00:00.500Z"},
      {"2024-05-06T10:00:00.000001Z", "2024-05-06T10:00:00.000001Z"},
      {"2024-05-06T10:00:00.000000123Z", "2024-05-06T10:00:00.000000123Z"},
      {"2024-05-06T10:00:00.1234567891Z", "2024-05-06T10:00:00.123456789Z"},
      {"2024-05-06T10:00:00.000Z", "2024-05-06T10:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << read_rfc3339(c.text).error();
    EXPECT_EQ(format_rfc3339(*t), c.written) << c.text;
    // Reading the written form must give the same instant, so writing loses nothing.
    EXPECT_EQ(parse_rfc3339(c.written), t) << c.written;
  }
}

TEST(Rfc3339, RefusesMalformedAndOutOfRange) {
  // Second 61 is refused although 60 is read above. Offsets need two-digit hours below 24, and
  // nothing may follow the zone, not even a space.
  const char* bad[] = {
      "",
      "2024-05-06",
      "2024-05-06T10:00:00",
      "2024-05-06T10:00Z",
      "2024-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-05-06T24:00:00Z",
      "2024-05-06T10:60:00Z",
      "2024-05-06T10:00:61Z",
      "2024-05-06T10:00:00.Z",
      "2024-05-06T10:00:00+2:00",
      "2024-05-06T10:00:00+24:00",
      "2024-05-06T10:00:00Z ",
      "2024-05-06X10:00:00Z",
      "24-05-06T10:00:00Z",
      "9999-12-31T23:59:59Z",  // past what nanoseconds since 1970 can hold
      "0001-01-01T00:00:00Z",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
    EXPECT_FALSE(read_rfc3339(text).error().empty()) << text;
  }
}

TEST(Rfc3339, FormatsSubsecondsWithFewestExactDigits) {
  // The fraction grows by groups of three digits: none, then 3 for 500ms, 6 for 1us and 9 for
  // 123ns.
  const UtcTime base = sys_days{2025y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(format_rfc3339(base), "2025-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339(base + 500ms), "2025-01-02T03:04:05.500Z");
  EXPECT_EQ(format_rfc3339(base + 1us), "2025-01-02T03:04:05.000001Z");
  EXPECT_EQ(format_rfc3339(base + 123ns), "2025-01-02T03:04:05.000000123Z");
  EXPECT_EQ(format_rfc3339(UtcTime{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

TEST(CalendarDate, ParseFormatAndUnixSeconds) {
  EXPECT_EQ(parse_calendar_date("2024-02-29"), 2024y / 2 / 29);
  // Month and day need two digits each, the day must exist in that year, and a time after the date
  // is refused.
  for (const char* bad : {"2025-04", "2023-02-29", "2024-2-29", "2024-02-29T00:00:00Z", "", "abcd-ef-gh"}) {
    EXPECT_FALSE(parse_calendar_date(bad).has_value()) << bad;
  }
  EXPECT_EQ(format_calendar_date(2024y / 3 / 7), "2024-03-07");
  EXPECT_EQ(format_calendar_date(year{12} / 1 / 1), "0012-01-01");
  EXPECT_EQ(unix_seconds(1970y / 1 / 1), 0);
  EXPECT_EQ(unix_seconds(2024y / 1 / 1), 1704067200);
  // Rounding goes down, not towards zero: one nanosecond before 1970 is second -1, while 1.9
  // seconds past an instant counts as 1.
  EXPECT_EQ(unix_seconds(UtcTime{} - 1ns), -1);
  EXPECT_EQ(unix_seconds(*parse_rfc3339("2024-01-01T00:00:01.9Z")), 1704067201);
  EXPECT_EQ(from_unix_seconds(1704067200), UtcTime{sys_days{2024y / 1 / 1}});
  // That many seconds would overflow the nanosecond count, so the result is empty.
  EXPECT_FALSE(from_unix_seconds(INT64_MAX).has_value());
}

}  // namespace
}  // namespace corvane::json
