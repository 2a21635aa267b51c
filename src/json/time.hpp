#pragma once
// Times as JSON carries them: RFC 3339 date-times, calendar dates and Unix seconds.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::json {

// An instant in UTC with nanosecond resolution (years 1678 to 2261).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", converted to UTC. Also accepted: 't', 'z', and a blank in
// place of the 'T'. Fraction digits past the ninth are dropped. Second 60 (a leap second) reads as the first
// second of the next minute, since UtcTime has no leap seconds. Instants outside UtcTime's range are refused.
std::optional<UtcTime> parse_rfc3339(std::string_view text);
// The same, with the parser's message on failure.
std::expected<UtcTime, std::string> read_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS" in UTC, a fraction only when the sub-second part is not zero (3, 6 or 9 digits, the fewest
// that hold it exactly), then "Z".
std::string format_rfc3339(UtcTime t);
void append_rfc3339(std::string& out, UtcTime t);

// Calendar dates "YYYY-MM-DD" (a four-digit year, two-digit month and day, a real day of that month).
std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text);
std::string format_calendar_date(std::chrono::year_month_day date);

// Whole seconds since 1970-01-01T00:00:00Z, rounded down.
std::int64_t unix_seconds(UtcTime t);
// Unix seconds of 00:00 UTC on `date`.
std::int64_t unix_seconds(std::chrono::year_month_day date);
// Nothing when the instant is outside UtcTime's range.
std::optional<UtcTime> from_unix_seconds(std::int64_t seconds);

}  // namespace corvane::json
