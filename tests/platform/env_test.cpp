/*
 * Checks how environment variables are read as numbers, durations, flags and plain text. Each case
 * sets a test variable through a scoped helper, calls a reader and compares, and the variable is
 * gone before the next case. Bad values do not raise errors: the readers fall back to the given
 * default or to false.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

// Through env_set and env_unset, as the process changes its environment: the readers may keep answers until then.
class ScopedEnv {
 public:
  // A null value means unset. The name is kept as a pointer, so it must outlive the object;
  // literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) env_set(name, value); else env_unset(name);
  }
  // Removes the variable instead of restoring an earlier value, so use names that nothing else
  // relies on.
  ~ScopedEnv() { env_unset(name_); }

 private:
  const char* name_;
};

TEST(Env, ParseDecimal) {
  struct Case { const char* text; std::optional<std::uint64_t> want; };
  // One leading plus and leading zeros are accepted, blanks and signs otherwise not. The largest
  // 64-bit value reads, and one more is refused rather than wrapped.
  const Case cases[] = {
      {"0", 0}, {"+8", 8}, {"0080", 80}, {"", std::nullopt}, {"+", std::nullopt}, {"-3", std::nullopt},
      {"12a", std::nullopt}, {" 1", std::nullopt}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.want) << c.text;
  // This variant clamps a number that is too large, but still refuses text that is not a number.
  EXPECT_EQ(parse_decimal_u64_saturating("99999999999999999999999"), UINT64_MAX);
  EXPECT_EQ(parse_decimal_u64_saturating("x"), std::nullopt);
}

TEST(Env, NumericSettingsFallBackToDefault) {
  struct Case { const char* value; std::uint64_t want; };
  // The default is 7 and the range 0 to 100. "101" gives 7, so a value out of range is replaced by
  // the default, not clamped to 100.
  const Case cases[] = {{nullptr, 7}, {"", 7}, {"abc", 7}, {"+12", 12}, {"0", 0}, {"101", 7}, {"-1", 7}};
  for (const auto& c : cases) {
    ScopedEnv env("CORVANE_TEST_NUM", c.value);
    EXPECT_EQ(env_u64("CORVANE_TEST_NUM", 7, 0, 100), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Env, DurationsTreatZeroAsDefault) {
  using std::chrono::milliseconds;
  struct Case { const char* value; milliseconds want; };
  // Zero counts as not set, so it cannot be used to ask for no wait. A number too large for 64
  // bits also gives the default, not the longest duration.
  const Case cases[] = {{nullptr, milliseconds(15000)}, {"0", milliseconds(15000)}, {"+0", milliseconds(15000)},
                        {"250", milliseconds(250)}, {"+250", milliseconds(250)}, {"x", milliseconds(15000)},
                        {"99999999999999999999", milliseconds(15000)}};
  for (const auto& c : cases) {
    ScopedEnv env("CORVANE_TEST_MS", c.value);
    EXPECT_EQ(env_millis("CORVANE_TEST_MS", milliseconds(15000)), c.want) << (c.value ? c.value : "(unset)");
  }
  ScopedEnv env("CORVANE_TEST_SECS", "3");
  EXPECT_EQ(env_seconds("CORVANE_TEST_SECS", std::chrono::seconds(1)), std::chrono::seconds(3));
}

TEST(Env, Flags) {
  struct Case { const char* value; bool flag; bool exact; };
  // The loose reader takes "1" or "true" in any case, the exact one takes "1" alone. A trailing
  // blank spoils both.
  const Case cases[] = {{nullptr, false, false}, {"1", true, true}, {"true", true, false}, {"TRUE", true, false},
                        {"TrUe", true, false}, {"yes", false, false}, {"0", false, false}, {"1 ", false, false},
                        {"", false, false}};
  for (const auto& c : cases) {
    ScopedEnv env("CORVANE_TEST_FLAG", c.value);
    EXPECT_EQ(env_flag("CORVANE_TEST_FLAG"), c.flag) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(env_flag_exact_one("CORVANE_TEST_FLAG"), c.exact) << (c.value ? c.value : "(unset)");
  }
}

TEST(Env, SetAndUnset) {
  env_set("CORVANE_TEST_SET", "");
  // A variable set to nothing is still present and must not read like an unset one.
  EXPECT_EQ(env_get("CORVANE_TEST_SET"), std::optional<std::string>(""));
  env_unset("CORVANE_TEST_SET");
  EXPECT_EQ(env_get("CORVANE_TEST_SET"), std::nullopt);
}

TEST(Env, AnyNonemptyAmongNames) {
  static constexpr std::array<std::string_view, 2> names = {"CORVANE_TEST_ANY_A", "CORVANE_TEST_ANY_B"};
  EXPECT_FALSE(env_any_nonempty(names));
  {
    // These helpers live until the block ends, so the conditions add up: first an empty value,
    // then a similar longer name, and only the last one makes the answer true.
    ScopedEnv empty("CORVANE_TEST_ANY_A", "");
    EXPECT_FALSE(env_any_nonempty(names));
    ScopedEnv longer_name("CORVANE_TEST_ANY_BB", "x");  // a longer name that starts with one asked for
    EXPECT_FALSE(env_any_nonempty(names));
    ScopedEnv set("CORVANE_TEST_ANY_B", "x");
    EXPECT_TRUE(env_any_nonempty(names));
  }
  // The block has removed its variables, so an answer kept from inside it would show here.
  EXPECT_FALSE(env_any_nonempty(names));
  EXPECT_FALSE(env_any_nonempty({}));
}

}  // namespace
}  // namespace corvane::platform
