/*
 * Converts between UTC instants, calendar dates, Unix seconds and RFC 3339 text. Reading moves a
 * cursor once over the text from left to right, gathers date, time, fraction and offset, and
 * combines them into nanoseconds since 1970 with overflow checks. Writing splits an instant into
 * its day and the time within that day. Both the timestamp and the plain date functions share one
 * date reader and one date writer.
 */
#include "json/time.hpp"

#include <fmt/format.h>

namespace corvane::json {
namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A forward reader over text it does not own, so the text must outlive it. The position never
// passes the end as long as advance() is called after peek() has shown a character.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // The end reads as a zero character, which matches none of the characters the parser looks for,
  // so callers need no separate end test.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }

  // Exactly `n` digits.
  bool digits(std::size_t n, int& out) {
    // The position is at most the size, so this subtraction cannot wrap. On failure neither the
    // position nor `out` changes.
    if (text_.size() - pos_ < n) return false;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += n;
    out = value;
    return true;
  }

  bool literal(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Takes YYYY-MM-DD with exactly four, two and two digits. The final check refuses dates that do
// not exist, such as 2023-02-29. After a failure the cursor may stand partway through the date.
bool read_date(Cursor& in, year_month_day& out) {
  int y = 0, m = 0, d = 0;
  if (!in.digits(4, y) || !in.literal('-') || !in.digits(2, m) || !in.literal('-') || !in.digits(2, d)) return false;
  out = year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  return out.ok();
}

// Seconds plus nanoseconds to a UtcTime, refusing what overflows 64-bit nanoseconds.
std::optional<UtcTime> make_time(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t total = 0;
  // The largest whole second that fits is 9'223'372'036, in the year 2262, so a well-formed date
  // such as 3000-01-01 is still refused.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return std::nullopt;
  }
  return UtcTime{nanoseconds{total}};
}

// Needs a value from 0 to 99; 7 is written as "07".
void append_2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::expected<UtcTime, std::string> read_rfc3339(std::string_view text) {
  Cursor in(text);
  year_month_day date;
  if (!read_date(in, date)) return std::unexpected("invalid RFC 3339 date: expected YYYY-MM-DD");
  const char sep = in.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected("invalid RFC 3339 date and time: expected 'T'");
  in.advance();
  int hh = 0, mm = 0, ss = 0;
  if (!in.digits(2, hh) || !in.literal(':') || !in.digits(2, mm) || !in.literal(':') || !in.digits(2, ss)) {
    return std::unexpected("invalid RFC 3339 time: expected HH:MM:SS");
  }
  // Second 60 is let through for leap seconds. The sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (hh > 23 || mm > 59 || ss > 60) return std::unexpected("invalid RFC 3339 time: out of range");
  std::int64_t nanos = 0;
  if (in.literal('.')) {
    int count = 0;
    while (in.peek() >= '0' && in.peek() <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut off, not rounded.
      if (count < 9) nanos = nanos * 10 + (in.peek() - '0');
      ++count;
      in.advance();
    }
    if (count == 0) return std::unexpected("invalid RFC 3339 time: expected fraction digits");
    // Scales a short fraction up to nanoseconds: ".25" gives 25 with a count of 2, and seven more
    // zeros make 250'000'000.
    for (; count < 9; ++count) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  const char zone = in.peek();
  if (zone == 'Z' || zone == 'z') {
    in.advance();
  } else if (zone == '+' || zone == '-') {
    in.advance();
    int oh = 0, om = 0;
    if (!in.digits(2, oh) || !in.literal(':') || !in.digits(2, om)) {
      return std::unexpected("invalid RFC 3339 offset: expected +HH:MM or -HH:MM");
    }
    if (oh > 23 || om > 59) return std::unexpected("invalid RFC 3339 offset: out of range");
    // The offset is how far local time is ahead of UTC, so it is subtracted later: 12:00:00+02:00
    // gives 7200 and ends as 10:00:00Z.
    offset_seconds = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  } else {
    return std::unexpected("invalid RFC 3339 date and time: expected 'Z' or an offset");
  }
  if (!in.at_end()) return std::unexpected("invalid RFC 3339 date and time: trailing input");

  // The day count is widened to 64 bits before the multiplication, since seconds since 1970
  // outgrow 32 bits.
  const std::int64_t local = std::int64_t{sys_days{date}.time_since_epoch().count()} * 86400 + hh * 3600 + mm * 60 + ss;
  const auto t = make_time(local - offset_seconds, nanos);
  if (!t) return std::unexpected("RFC 3339 date and time out of range");
  return *t;
}

// The same parser for callers that need no reason for a failure; the message is dropped.
std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  auto t = read_rfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

void append_rfc3339(std::string& out, UtcTime t) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch is 1969-12-31 at 23:59:59.999999999.
  const auto day_start = floor<days>(t);
  const year_month_day date{day_start};
  const hh_mm_ss<nanoseconds> time{t - day_start};
  out += format_calendar_date(date);
  out += 'T';
  append_2(out, static_cast<unsigned>(time.hours().count()));
  out += ':';
  append_2(out, static_cast<unsigned>(time.minutes().count()));
  out += ':';
  append_2(out, static_cast<unsigned>(time.seconds().count()));
  const auto nanos = time.subseconds().count();
  if (nanos != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 250'000'000 gives
    // ".250", 250'000 gives ".000250" and 1'500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
}

std::string format_rfc3339(UtcTime t) {
  std::string out;
  append_rfc3339(out, t);
  return out;
}

// The whole text must be the date, so a full timestamp yields nothing.
std::optional<year_month_day> parse_calendar_date(std::string_view text) {
  Cursor in(text);
  year_month_day date;
  if (!read_date(in, date) || !in.at_end()) return std::nullopt;
  return date;
}

// The signed form for years outside 0..9999, such as "+12345-01-02", is not read back by
// parse_calendar_date, which wants four digits first.
std::string format_calendar_date(year_month_day date) {
  const int y = static_cast<int>(date.year());
  // Years outside 0..9999 carry a sign and at least four digits.
  if (y < 0 || y > 9999) {
    return fmt::format("{}{:04}-{:02}-{:02}", y < 0 ? '-' : '+', y < 0 ? -y : y, static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
  }
  return fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Rounds down, so one nanosecond before 1970 is second -1, not 0.
std::int64_t unix_seconds(UtcTime t) { return floor<seconds>(t).time_since_epoch().count(); }

// Midnight UTC at the start of the date: 1970-01-02 gives 86400.
std::int64_t unix_seconds(year_month_day date) {
  return std::int64_t{sys_days{date}.time_since_epoch().count()} * 86400;
}

// Empty when the instant does not fit in 64-bit nanoseconds.
std::optional<UtcTime> from_unix_seconds(std::int64_t s) { return make_time(s, 0); }

}  // namespace corvane::json
