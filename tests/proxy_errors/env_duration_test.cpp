/*
 * Checks how a millisecond count given as text becomes a duration, once read strictly and once
 * with surrounding whitespace trimmed. A table runs both readings over the same text, then a
 * second test goes through a real environment variable. Text that gives no usable count yields the
 * default, which is passed in seconds.
 */
#include "proxy/lifetime/env_duration.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"

namespace corvane::proxy {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

struct DurationCase {
  const char* name;
  std::optional<std::string> raw;
  std::chrono::nanoseconds plain;
  std::chrono::nanoseconds trimmed;
};

TEST(EnvDuration, PlainAgainstTrimmed) {
  const auto def = std::chrono::nanoseconds(7200s);
  // Zero counts as unusable too. The largest 64-bit value parses as a number, but that many
  // milliseconds don't fit in nanoseconds, so it also gives the default.
  const DurationCase cases[] = {
      {"unset", std::nullopt, def, def},
      {"empty", "", def, def},
      {"zero", "0", def, def},
      {"plus zero", "+0", def, def},
      {"letters", "abc", def, def},
      {"digits then letters", "15s", def, def},
      {"negative", "-1", def, def},
      {"lone plus", "+", def, def},
      {"lone minus", "-", def, def},
      {"two to the 64", "18446744073709551616", def, def},
      {"u64 max beyond the clock", "18446744073709551615", def, def},
      {"1500", "1500", 1500ms, 1500ms},
      {"plus 1500", "+1500", 1500ms, 1500ms},
      {"leading space", " 1500", def, 1500ms},
      {"trailing tab and newline", "1500\t\n", def, 1500ms},
      {"no-break space", "\u00a01500\u3000", def, 1500ms},
      {"space inside", "15 00", def, def},
      {"only space", "   ", def, def},
      {"invalid utf-8", "1500\xff", def, def},
      {"one millisecond", "1", 1ms, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view borrows the row's string, which outlives both calls.
    const auto raw = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(duration_ms_from(raw, 7200, false), c.plain);
    EXPECT_EQ(duration_ms_from(raw, 7200, true), c.trimmed);
  }
}

TEST(EnvDuration, ReadsTheEnvironment) {
  constexpr const char* kName = "CORVANE_TEST_PROXY_ERRORS_DURATION_MS";
  // The environment belongs to the whole process, so the variable is cleared before and after.
  platform::env_unset(kName);
  EXPECT_EQ(env_duration_ms(kName, 21600), 21600s);
  platform::env_set(kName, " 250");
  EXPECT_EQ(env_duration_ms(kName, 21600), 21600s);
  EXPECT_EQ(env_duration_ms_trimmed(kName, 21600), 250ms);
  platform::env_set(kName, "+250");
  EXPECT_EQ(env_duration_ms(kName, 21600), 250ms);
  platform::env_unset(kName);
}

}  // namespace
}  // namespace corvane::proxy
