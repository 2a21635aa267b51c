/*
 * Works out how long to wait before an upstream request is tried again, from response headers or
 * from the attempt number alone. On the header path a usable "retry-after" wins outright;
 * otherwise the reset headers compete and the longest wait is kept, then the cap and the jitter
 * are applied in that order. The date parsers walk the text with a cursor, refuse anything left
 * over, and hand their fields to one shared step that yields UTC seconds. The variants ending in
 * _at and _with take the clock reading or the jitter as arguments and are repeatable; the short
 * forms read the wall clock. No state is kept between calls.
 */
#include "client/retry.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace corvane::client {

using gateway::TransportError;
using gateway::TransportErrorKind;

namespace {

using namespace std::chrono;
constexpr Nanos kMaxNanos = Nanos::max();
constexpr std::int64_t kNsPerSec = 1'000'000'000;

// The room is tested by subtraction, since adding first could overflow a signed count, which is
// undefined. Only the upper end is guarded; both callers here pass a `b` of zero or more.
Nanos sat_add(Nanos a, Nanos b) {
  if (b.count() > 0 && a.count() > kMaxNanos.count() - b.count()) return kMaxNanos;
  return a + b;
}

// Header text: a tab or printable ASCII only, then trimmed; empty gives nothing.
std::optional<std::string_view> header_text(std::string_view v) {
  // One control or non-ASCII byte anywhere refuses the whole value, even where trimming would have
  // removed it.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes digits with at most one leading '+'; a lone "+" gives nothing. A number too big for 64
// bits also gives nothing rather than saturating, and as it cannot pass as a date either, the
// header then yields no hint.
std::optional<std::uint64_t> whole_seconds(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // True exactly when v * 10 + d would pass the maximum, 18446744073709551615: with v =
    // 1844674407370955161 a 5 still fits and a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The limit is 9223372036 seconds, about 292 years: that many still convert, one more gives the
// largest duration. The test has to precede the multiplication.
Nanos seconds_sat(std::uint64_t s) {
  if (s > static_cast<std::uint64_t>(kMaxNanos.count() / kNsPerSec)) return kMaxNanos;
  return Nanos(static_cast<std::int64_t>(s) * kNsPerSec);
}

// The text still to be read. A failed number() or eat() consumes nothing, while word() returns an
// empty view when no letter comes next, so callers must check what it holds.
struct Cursor {
  std::string_view s;
  void skip_ws() {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  }
  // Stops after `max_digits` even if more digits follow: with a limit of 4, "12345" gives 1234 and
  // leaves "5" for the next step. The callers here ask for at most four digits, so the int cannot
  // overflow; keep that in mind when raising a limit.
  std::optional<int> number(std::size_t min_digits, std::size_t max_digits, std::size_t* digits = nullptr) {
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < max_digits && is_digit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n < min_digits) return std::nullopt;
    s.remove_prefix(n);
    if (digits != nullptr) *digits = n;
    return v;
  }
  bool eat(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  std::string_view word() {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
    auto w = s.substr(0, n);
    s.remove_prefix(n);
    return w;
  }
};

bool iequal(std::string_view a, std::string_view b) { return json::ascii_iequals(a, b); }

// The calendar check refuses month 0 or 13 and days such as 30 February, which the digit counts
// alone let through.
std::optional<sys_days> civil(int y, int m, int d) {
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// Years 0 to 9999 and offsets within a day: every sum stays far inside 64-bit seconds.
std::optional<HintDate> assemble(int y, int mo, int d, int h, int mi, int s, Nanos frac, int offset_minutes) {
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  auto days = civil(y, mo, d);
  if (!days) return std::nullopt;
  if (s == 60) s = 59;  // a leap second reads as the second before it
  sys_seconds t = time_point_cast<seconds>(*days);
  t += hours(h) + minutes(mi) + seconds(s);
  // An offset says how far local time is ahead of UTC, so it is subtracted: 12:00 at +120 minutes
  // becomes 10:00 UTC.
  t -= minutes(offset_minutes);
  return HintDate{t, frac};
}

}  // namespace

// "Sun, 06 Nov 1994 08:49:37 GMT" gives day 6, month 11, year 1994 and offset 0. Blanks between
// the parts are optional, and letters match in either case.
std::optional<HintDate> parse_rfc2822(std::string_view text) {
  Cursor c{text};
  c.skip_ws();
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!c.s.empty() && !is_digit(c.s.front())) {
    const auto w = c.word();
    // The name must be a known weekday, but it is not compared with the weekday of the date
    // itself.
    if (std::none_of(kDays.begin(), kDays.end(), [&](auto d) { return iequal(d, w); })) return std::nullopt;
    c.skip_ws();
    if (!c.eat(',')) return std::nullopt;
    c.skip_ws();
  }
  const auto d = c.number(1, 2);
  if (!d) return std::nullopt;
  c.skip_ws();
  const auto mw = c.word();
  int mon = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (iequal(kMonths[i], mw)) mon = static_cast<int>(i) + 1;
  if (mon == 0) return std::nullopt;
  c.skip_ws();
  std::size_t year_digits = 0;
  auto y = c.number(2, 4, &year_digits);
  if (!y) return std::nullopt;
  // The obsolete two- and three-digit years; "0049" is the year 49.
  if (year_digits == 2 && *y < 50) {
    *y += 2000;
  } else if (year_digits < 4) {
    *y += 1900;
  }
  c.skip_ws();
  const auto h = c.number(2, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  const auto mi = c.number(2, 2);
  if (!mi) return std::nullopt;
  int sec = 0;
  // Seconds may be left out and then count as 0.
  if (c.eat(':')) {
    const auto s = c.number(2, 2);
    if (!s) return std::nullopt;
    sec = *s;
  }
  c.skip_ws();
  int offset = 0;
  if (!c.s.empty() && (c.s.front() == '+' || c.s.front() == '-')) {
    const bool neg = c.s.front() == '-';
    c.s.remove_prefix(1);
    if (c.s.size() < 4) return std::nullopt;
    const auto hh = c.number(2, 2);
    const auto mm = c.number(2, 2);
    if (!hh || !mm || *mm > 59) return std::nullopt;
    // "-0730" becomes -(7 * 60 + 30) = -450 minutes.
    offset = (neg ? -1 : 1) * (*hh * 60 + *mm);
  } else {
    // A date that ends without a zone gives an empty word here, matches no entry and is refused.
    const auto z = c.word();
    struct Zone {
      std::string_view name;
      int minutes;
    };
    static constexpr std::array<Zone, 12> kZones = {{{"GMT", 0}, {"UT", 0}, {"UTC", 0}, {"Z", 0}, {"EST", -300},
                                                     {"EDT", -240}, {"CST", -360}, {"CDT", -300}, {"MST", -420},
                                                     {"MDT", -360}, {"PST", -480}, {"PDT", -420}}};
    bool found = false;
    for (const auto& zone : kZones)
      if (iequal(zone.name, z)) {
        offset = zone.minutes;
        found = true;
      }
    if (!found) return std::nullopt;
  }
  c.skip_ws();
  if (!c.s.empty()) return std::nullopt;
  return assemble(*y, mon, *d, *h, *mi, sec, Nanos(0), offset);
}

// Stricter than the other date form: fixed field widths, no blanks skipped, and seconds and a zone
// are required. "2024-05-01T12:00:00.5+02:00" gives a fraction of 500,000,000 ns and an offset of
// 120, hence 10:00:00.5 UTC.
std::optional<HintDate> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  const auto y = c.number(4, 4);
  if (!y || !c.eat('-')) return std::nullopt;
  const auto mo = c.number(2, 2);
  if (!mo || !c.eat('-')) return std::nullopt;
  const auto d = c.number(2, 2);
  if (!d) return std::nullopt;
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  const auto h = c.number(2, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  const auto mi = c.number(2, 2);
  if (!mi || !c.eat(':')) return std::nullopt;
  const auto s = c.number(2, 2);
  if (!s) return std::nullopt;
  Nanos frac{0};
  if (c.eat('.')) {
    std::size_t n = 0;
    std::int64_t v = 0;
    std::int64_t scale = kNsPerSec;
    // Each digit is worth a tenth of the one before: ".25" adds 2 * 100,000,000 and 5 *
    // 10,000,000. After nine digits the scale is 1, and further ones are consumed but dropped, so
    // the fraction is cut, not rounded, and stays below one second.
    while (n < c.s.size() && is_digit(c.s[n])) {
      if (scale > 1) {
        scale /= 10;
        v += (c.s[n] - '0') * scale;
      }
      ++n;
    }
    if (n == 0) return std::nullopt;
    c.s.remove_prefix(n);
    frac = Nanos(v);
  }
  int offset = 0;
  // Nothing is left to do for "Z": eat() has consumed it and the offset is already 0.
  if (c.eat('Z') || c.eat('z')) {
  } else if (!c.s.empty() && (c.s.front() == '+' || c.s.front() == '-')) {
    const bool neg = c.s.front() == '-';
    c.s.remove_prefix(1);
    const auto hh = c.number(2, 2);
    if (!hh || !c.eat(':')) return std::nullopt;
    const auto mm = c.number(2, 2);
    if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
    offset = (neg ? -1 : 1) * (*hh * 60 + *mm);
  } else {
    return std::nullopt;
  }
  if (!c.s.empty()) return std::nullopt;
  return assemble(*y, *mo, *d, *h, *mi, *s, frac, offset);
}

std::optional<Nanos> time_until(const HintDate& date, system_clock::time_point now) {
  // floor, not a truncating cast, keeps the fraction between 0 and one second even for a clock
  // before 1970.
  const auto now_seconds = floor<seconds>(now);
  const Nanos now_fraction = duration_cast<Nanos>(now - now_seconds);
  // 128 bits are needed because year 9999 lies about 2.5e11 seconds after 1970, or 2.5e20 ns,
  // beyond a 64-bit count. The fraction difference may be negative: from 9.7 s to 10.2 s is 1 s -
  // 0.5 s = 0.5 s.
  const auto whole = static_cast<__int128>((date.seconds - now_seconds).count());
  const __int128 total = whole * kNsPerSec + (date.fraction - now_fraction).count();
  // A date equal to `now` is not past: it gives a wait of zero, which callers treat as a real
  // hint.
  if (total < 0) return std::nullopt;
  if (total > kMaxNanos.count()) return kMaxNanos;
  return Nanos(static_cast<std::int64_t>(total));
}

// Only the first "retry-after" field counts; if it is unusable, a later one is not tried.
std::optional<Nanos> retry_after_hint_at(const HeaderMap& headers, system_clock::time_point now) {
  const auto raw = headers.first("retry-after");
  if (!raw) return std::nullopt;
  const auto text = header_text(*raw);
  if (!text) return std::nullopt;
  if (const auto secs = whole_seconds(*text)) return seconds_sat(*secs);
  const auto date = parse_rfc2822(*text);
  if (!date) return std::nullopt;
  return time_until(*date, now);
}

std::optional<Nanos> retry_after_hint(const HeaderMap& headers) {
  return retry_after_hint_at(headers, system_clock::now());
}

// Each turn takes a run of digits and full stops, then a unit running up to the next such
// character, and adds the piece: "6m0s" is 360 s + 0 s. One bad piece refuses the whole text, not
// just that piece; a blank inside becomes part of the unit and so fails too.
std::optional<Nanos> parse_reset_duration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Nanos total{0};
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && (is_digit(text[n]) || text[n] == '.')) ++n;
    const auto number = text.substr(0, n);
    text.remove_prefix(n);
    std::size_t u = 0;
    while (u < text.size() && !is_digit(text[u]) && text[u] != '.') ++u;
    const auto unit = text.substr(0, u);
    text.remove_prefix(u);

    // The number: digits with at most one full stop, at least one digit.
    const auto dot = number.find('.');
    if (number.empty() || (dot != std::string_view::npos && number.find('.', dot + 1) != std::string_view::npos))
      return std::nullopt;
    // Without a full stop `dot` is npos, and substr then takes the whole number.
    const auto int_part = number.substr(0, dot);
    const auto frac_part = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
    if (int_part.empty() && frac_part.empty()) return std::nullopt;

    unsigned __int128 factor = 0;  // nanoseconds per unit
    if (unit == "h") factor = 3600ULL * kNsPerSec;
    else if (unit == "m") factor = 60ULL * kNsPerSec;
    else if (unit == "s") factor = kNsPerSec;
    else if (unit == "ms") factor = 1'000'000;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") factor = 1'000;
    else if (unit == "ns") factor = 1;
    else return std::nullopt;

    constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    unsigned __int128 whole = 0;
    bool saturated = false;
    for (char c : int_part) {
      whole = whole * 10 + static_cast<unsigned>(c - '0');
      // Testing after each digit stops the loop long before 128 bits could overflow, however many
      // digits the header sends.
      if (whole * factor > kLimit) {
        saturated = true;
        break;
      }
    }
    unsigned __int128 piece = saturated ? kLimit : whole * factor;
    if (!saturated && !frac_part.empty()) {
      unsigned __int128 num = 0;
      unsigned __int128 den = 1;
      // Eighteen digits keep num * factor below about 3.6e30 even for hours, well inside 128 bits;
      // the rest are ignored.
      for (std::size_t i = 0; i < frac_part.size() && i < 18; ++i) {
        num = num * 10 + static_cast<unsigned>(frac_part[i] - '0');
        den *= 10;
      }
      // Adding half the divisor rounds halves up: for "1.5s" it is (5 * 1,000,000,000 + 5) / 10 =
      // 500,000,000, and "0.5ns" becomes 1.
      piece += (num * factor + den / 2) / den;  // to the nearest nanosecond
      if (piece > kLimit) piece = kLimit;
    }
    total = sat_add(total, Nanos(static_cast<std::int64_t>(piece)));
  }
  return total;
}

// The same seed gives the same value. The arithmetic relies on unsigned wrap-around, so the types
// must stay unsigned.
std::uint64_t splitmix64(std::uint64_t seed) noexcept {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Two calls that read the same clock value get the same jitter. A clock before 1970 seeds with 0.
std::uint64_t jitter_value() noexcept {
  const auto since = system_clock::now().time_since_epoch();
  const std::uint64_t seed = since.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<Nanos>(since).count());
  return splitmix64(seed);
}

std::optional<Nanos> retry_hint_delay_at(const HeaderMap& headers, Nanos max_backoff, system_clock::time_point now,
                                         std::uint64_t jitter) {
  std::optional<Nanos> hint = retry_after_hint_at(headers, now);
  // Even a zero "retry-after" counts as a hint and keeps the reset headers from being looked at.
  if (!hint) {
    std::optional<Nanos> best;
    auto keep = [&best](Nanos d) {
      if (!best || d > *best) best = d;
    };
    for (std::string_view name : {std::string_view("x-ratelimit-reset-tokens"), std::string_view("x-ratelimit-reset-requests")}) {
      const auto raw = headers.first(name);
      if (!raw) continue;
      const auto text = header_text(*raw);
      if (!text) continue;
      if (const auto d = parse_reset_duration(*text)) keep(*d);
    }
    // The name varies in the middle, so every field is scanned instead of looking up a fixed name.
    // The comparison can be exact because HeaderMap stores names in lower case.
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const auto h = headers.field(i);
      const std::string_view name = h.name;
      if (name.size() < 20 || !name.starts_with("anthropic-ratelimit-") || !name.ends_with("-reset")) continue;
      const auto text = header_text(h.value);
      if (!text) continue;
      const auto at = parse_rfc3339(*text);
      if (!at) continue;
      // A reset time already past gives no wait and does not compete.
      if (const auto wait = time_until(*at, now)) keep(*wait);
    }
    hint = best;
  }
  if (!hint) return std::nullopt;
  // The cap comes before the jitter, so the result may exceed `max_backoff` by up to 250 ms: a 90
  // s hint, a 60 s cap and jitter 300 give 60 s + 300 % 251 ms = 60.049 s.
  const Nanos capped = std::min(*hint, max_backoff);
  return sat_add(capped, milliseconds(static_cast<std::int64_t>(jitter % 251)));
}

std::optional<Nanos> retry_hint_delay(const HeaderMap& headers, Nanos max_backoff) {
  return retry_hint_delay_at(headers, max_backoff, system_clock::now(), jitter_value());
}

// With attempt 3, a base of 500 ms and a maximum of 60 s the cap is 500 * 8 = 4000 ms, and jitter
// 10000 gives 10000 % 4001 = 1998 ms. Attempt 0 is capped by the base itself.
std::chrono::milliseconds backoff_delay_with(std::uint32_t attempt, Nanos base_backoff, Nanos max_backoff,
                                             std::uint64_t jitter) {
  // Negative durations become 0 before the unsigned cast, which would otherwise make them huge.
  // Parts of a millisecond are cut, so a base below 1 ms means no wait at all.
  const auto base_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration_cast<milliseconds>(base_backoff).count()));
  std::uint64_t exp_ms = 0;
  // Shifting a 64-bit value by 64 or more is undefined, so such attempts go straight to the
  // maximum; a zero base stays zero.
  if (attempt >= 64) {
    exp_ms = base_ms == 0 ? 0 : std::numeric_limits<std::uint64_t>::max();
  } else {
    const std::uint64_t factor = 1ULL << attempt;
    // Dividing shows the overflow without causing it, and the zero test comes first to avoid
    // dividing by zero.
    exp_ms = (base_ms != 0 && factor > std::numeric_limits<std::uint64_t>::max() / base_ms)
                 ? std::numeric_limits<std::uint64_t>::max()
                 : base_ms * factor;
  }
  const auto max_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration_cast<milliseconds>(max_backoff).count()));
  const std::uint64_t cap_ms = std::min(exp_ms, max_ms);
  if (cap_ms == 0) return milliseconds(0);
  // cap_ms is below 2^63 here: it is bounded by a nanosecond count.
  return milliseconds(static_cast<std::int64_t>(jitter % (cap_ms + 1)));
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, Nanos base_backoff, Nanos max_backoff) {
  return backoff_delay_with(attempt, base_backoff, max_backoff, jitter_value());
}

// Kinds not listed, including any added later, count as not worth another try.
bool is_retryable_transport_error(const TransportError& error) noexcept {
  switch (error.kind) {
    case TransportErrorKind::Connect:
    case TransportErrorKind::Timeout:
    case TransportErrorKind::Send:
    case TransportErrorKind::Body:
      return true;
    default:
      return false;
  }
}

}  // namespace corvane::client
