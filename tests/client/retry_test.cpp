/*
 * Checks how long a client waits before it repeats a failed request, and which failures it may
 * repeat. Duration and date texts are parsed first, then read out of response headers as hints,
 * and last capped and jittered into a delay. Backoff without a hint is tested apart from that
 * path. The functions that take the current time or the random number as an argument are held to
 * exact results, while those that read the clock or draw the number themselves are only held to
 * ranges.
 */
#include <gtest/gtest.h>

#include "client/retry.hpp"

namespace corvane::client {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;
using std::chrono::system_clock;

HeaderMap headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  HeaderMap h;
  for (const auto& [n, v] : list) h.add(n, v);
  return h;
}

// The text has whole seconds only, so the date it names can lie up to a second before `t`; the
// bounds in the tests below allow for this.
std::string http_date(system_clock::time_point t) {
  const auto tt = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string rfc3339(system_clock::time_point t) {
  const auto tt = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST(ParseResetDuration, Table) {
  // A number without a unit, a sign or a trailing space makes the whole text invalid, while a
  // value too large to hold becomes the largest duration. 1.5 ns rounds up to 2 ns.
  const std::vector<std::pair<std::string, std::optional<Nanos>>> cases = {
      {"1s", 1s}, {"6m0s", 360s}, {"20ms", 20ms}, {"1.5s", 1500ms}, {".5s", 500ms}, {"5.s", 5s}, {"1m30s", 90s},
      {"2h", 7200s}, {"10us", 10us}, {"10\xC2\xB5s", 10us}, {"10\xCE\xBCs", 10us}, {"7ns", 7ns},
      {"0.0000000015s", 2ns},  // to the nearest nanosecond
      {"30", std::nullopt}, {"1d", std::nullopt}, {"1sec", std::nullopt}, {"1.2.3s", std::nullopt},
      {".s", std::nullopt}, {"s", std::nullopt}, {"", std::nullopt}, {"1s ", std::nullopt}, {"-1s", std::nullopt},
      {"99999999999999999999h", Nanos::max()},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_reset_duration(text), want) << text;
}

TEST(RetryAfterHint, Table) {
  const auto now = system_clock::now();
  // Spaces around the number and a leading plus are accepted. Unlike a reset duration, a number
  // too large to hold gives no hint at all.
  const std::vector<std::pair<std::string, std::optional<Nanos>>> cases = {
      {"120", 120s}, {" 120 ", 120s}, {"+7", 7s}, {"0", 0s}, {"-1", std::nullopt}, {"1.5", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt}, {"99999999999999999999", std::nullopt}, {"12\x01", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(retry_after_hint_at(headers({{"retry-after", text}}), now), want) << text;

  const auto ahead = retry_after_hint(headers({{"retry-after", http_date(now + 30s)}}));
  ASSERT_TRUE(ahead);
  // Formatting drops up to a second and the clock runs on before the header is read, so the result
  // falls somewhat short of 30 s.
  EXPECT_GE(*ahead, 28s);
  EXPECT_LE(*ahead, 30s);
  EXPECT_FALSE(retry_after_hint(headers({{"retry-after", http_date(now - 30s)}})));
  EXPECT_FALSE(retry_after_hint(headers({})));
}

TEST(RetryHintDelay, CapsAndJitters) {
  const auto now = system_clock::now();
  struct Case {
    HeaderMap h;
    Nanos max;
    std::optional<Nanos> low;  // the wait lies in [low, low + 250 ms]
  };
  // With two reset headers the wait is not simply the first one: 6m0s is taken over 1s, then cut
  // to the 60 s maximum. The row with two Anthropic dates starts at 9 s, not 10 s, because the
  // formatted date has lost its fraction of a second.
  const std::vector<Case> cases = {
      {headers({{"retry-after", "120"}}), 60s, 60s},
      {headers({{"retry-after", "0"}}), 60s, 0s},
      {headers({{"x-ratelimit-reset-requests", "1s"}, {"x-ratelimit-reset-tokens", "6m0s"}}), 60s, 60s},
      {headers({{"x-ratelimit-reset-tokens", "20ms"}}), 60s, 20ms},
      {headers({{"x-ratelimit-reset-tokens", "1.5s"}}), 60s, 1500ms},
      {headers({{"x-ratelimit-reset-tokens", "30"}}), 60s, std::nullopt},
      {headers({{"retry-after", "5"}}), 0s, 0s},
      // A past date in retry-after falls through to the reset headers.
      {headers({{"retry-after", http_date(now - 10s)}, {"x-ratelimit-reset-tokens", "2s"}}), 60s, 2s},
      {headers({{"anthropic-ratelimit-tokens-reset", rfc3339(now + 10s)},
                {"anthropic-ratelimit-requests-reset", rfc3339(now + 5s)}}), 60s, 9s},
      {headers({{"anthropic-ratelimit-tokens-reset", rfc3339(now - 10s)}}), 60s, std::nullopt},
      {headers({}), 60s, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The raw random number may be any 64-bit value; the function itself must bring it into 0 to
    // 250 ms.
    for (std::uint64_t jitter : {std::uint64_t{0}, std::uint64_t{250}, ~std::uint64_t{0}}) {
      const auto got = retry_hint_delay_at(cases[i].h, cases[i].max, now, jitter);
      if (!cases[i].low) {
        EXPECT_FALSE(got) << i;
        continue;
      }
      ASSERT_TRUE(got) << i;
      EXPECT_GE(*got, *cases[i].low) << i;
      EXPECT_LE(*got, *cases[i].low + 1250ms) << i;  // anthropic dates have whole seconds
      // The first seven rows hold no formatted date, so they get the tight bound. A row inserted
      // among them shifts this index.
      if (i < 7) {
        EXPECT_LE(*got, *cases[i].low + 250ms) << i;
      }
    }
  }
  // The number is reduced modulo 251: 250 adds the full 250 ms, 251 wraps round to nothing.
  EXPECT_EQ(retry_hint_delay_at(headers({{"retry-after", "3"}}), 60s, now, 250), 3250ms);
  EXPECT_EQ(retry_hint_delay_at(headers({{"retry-after", "3"}}), 60s, now, 251), 3s);
}

TEST(BackoffDelay, RangesPerAttemptAndCap) {
  // The cap is the base doubled once per attempt, up to the maximum: attempt 5 gives 32 s, attempt
  // 6 would give 64 s and is held at 60 s. The huge attempts check that the doubling does not
  // overflow or wrap.
  const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> caps = {
      {0, 1000ms}, {1, 2000ms}, {2, 4000ms}, {5, 32000ms}, {6, 60000ms}, {30, 60000ms}, {64, 60000ms}, {4000000000u, 60000ms}};
  for (const auto& [attempt, cap] : caps) {
    // The random number is taken modulo the cap plus one, so both ends can occur: for attempt 0,
    // 1000 gives 1000 ms and 1001 gives 0.
    EXPECT_EQ(backoff_delay_with(attempt, 1s, 60s, static_cast<std::uint64_t>(cap.count())), cap) << attempt;
    EXPECT_EQ(backoff_delay_with(attempt, 1s, 60s, static_cast<std::uint64_t>(cap.count()) + 1), 0ms) << attempt;
    for (int i = 0; i < 200; ++i) {
      const auto d = backoff_delay(attempt, 1s, 60s);
      EXPECT_GE(d, 0ms);
      EXPECT_LE(d, cap);
    }
  }
  // A zero maximum or a zero base makes the cap zero, whatever the random number.
  EXPECT_EQ(backoff_delay_with(3, 1s, 0s, 12345), 0ms);
  EXPECT_EQ(backoff_delay_with(3, 0s, 60s, 12345), 0ms);
}

TEST(Jitter, SplitMix64KnownValues) {
  // Reference outputs of one SplitMix64 step.
  EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64(1), 0x910A2DEC89025CC1ULL);
}

TEST(RetryableTransportErrors, ByKind) {
  using K = gateway::TransportErrorKind;
  for (auto [kind, want] : std::vector<std::pair<K, bool>>{{K::Connect, true}, {K::Timeout, true}, {K::Send, true},
                                                           {K::Body, true}, {K::Decode, false}, {K::Build, false},
                                                           {K::Protocol, false}, {K::Cancelled, false}, {K::Deadline, false}})
    EXPECT_EQ(is_retryable_transport_error(gateway::TransportError{kind, "", 0}), want) << static_cast<int>(kind);
}

TEST(Dates, Rfc2822AndRfc3339) {
  const auto epoch_plus = [](std::int64_t s, Nanos fraction = Nanos(0)) {
    return HintDate{std::chrono::sys_seconds(std::chrono::seconds(s)), fraction};
  };
  EXPECT_EQ(parse_rfc2822("Wed, 21 Oct 2015 07:28:00 GMT"), epoch_plus(1445412480));
  // 09:28 at +0200 is 07:28 GMT, the same instant as above, and the weekday may be left out.
  EXPECT_EQ(parse_rfc2822("21 Oct 2015 09:28:00 +0200"), epoch_plus(1445412480));
  // A day the month does not have is refused, not carried over into March.
  EXPECT_FALSE(parse_rfc2822("Wed, 31 Feb 2015 07:28:00 GMT"));
  EXPECT_FALSE(parse_rfc2822("yesterday"));
  EXPECT_EQ(parse_rfc3339("2015-10-21T07:28:00Z"), epoch_plus(1445412480));
  EXPECT_EQ(parse_rfc3339("2015-10-21 09:28:00.5+02:00"), epoch_plus(1445412480, 500ms));
  EXPECT_FALSE(parse_rfc3339("2015-10-21T07:28:00"));
}

// Years a nanosecond count since 1970 cannot hold are computed in seconds: the past gives no hint, the far future
// the largest wait, and the obsolete-year rule touches two- and three-digit years only.
TEST(Dates, YearsOutsideTheNanosecondRange) {
  using std::chrono::sys_days;
  using std::chrono::year;
  const system_clock::time_point now = sys_days(year(2026) / 12 / 14) + 22h;
  // Counted from the day of `now`: as nanoseconds since 1970, 2300 would be out of range.
  const auto now_day = std::chrono::floor<std::chrono::days>(now);
  // Both differences are taken from the same day, so the nanosecond count covers about 273 years,
  // which fits in 64 bits.
  const auto until = [&](std::chrono::sys_days day) { return Nanos(day - now_day) - Nanos(now - now_day); };
  struct Case {
    const char* text;
    std::optional<Nanos> want;
  };
  // Year 49 becomes 2049, 149 has 1900 added and is 2049 too, and 99 becomes 1999, which is past.
  // The four-digit 0049 stays as written.
  const Case cases[] = {
      {"Sat, 01 Jan 1600 00:00:00 GMT", std::nullopt},
      {"Fri, 01 Jan 0049 00:00:00 GMT", std::nullopt},
      {"01 Jan 0000 00:00:00 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", Nanos::max()},
      {"01 Jan 2300 00:00:00 GMT", until(sys_days(year(2300) / 1 / 1))},
      {"01 Jan 49 00:00:00 GMT", until(sys_days(year(2049) / 1 / 1))},
      {"01 Jan 149 00:00:00 GMT", until(sys_days(year(2049) / 1 / 1))},
      {"01 Jan 99 00:00:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_hint_at(headers({{"retry-after", c.text}}), now), c.want) << c.text;

  // An Anthropic reset in 2300 is a wait longer than any cap; one in 1600 is in the past.
  const auto far = retry_hint_delay_at(headers({{"anthropic-ratelimit-tokens-reset", "2300-01-01T00:00:00Z"}}), 60s,
                                       now, 100);
  // Jitter is added after the cap, so the delay may exceed the maximum passed in.
  EXPECT_EQ(far, 60s + 100ms);
  EXPECT_FALSE(retry_hint_delay_at(headers({{"anthropic-ratelimit-tokens-reset", "1600-01-01T00:00:00Z"}}), 60s, now, 0));
  // The cap is one second under the largest duration, which tells a capped wait from one that
  // merely saturated.
  EXPECT_EQ(retry_hint_delay_at(headers({{"anthropic-ratelimit-tokens-reset", "9999-12-31T23:59:59.999999999Z"}}),
                                Nanos::max() - 1s, now, 0),
            Nanos::max() - 1s);
  // The fraction counts on both sides of `now`: 1.25 s ahead is a wait, a quarter of a second
  // behind is none.
  EXPECT_EQ(time_until(*parse_rfc3339("2026-12-14T22:00:01.25Z"), now), 1250ms);
  EXPECT_FALSE(time_until(*parse_rfc3339("2026-12-14T21:59:59.75Z"), now));
}

}  // namespace
}  // namespace corvane::client
