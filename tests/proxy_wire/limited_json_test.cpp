/*
 * Holds the size-limited JSON writer to the output of corvane::json::to_json_string, and checks
 * the buffer it shares a header with. The writer tests take the shared writer's text as the
 * expected bytes and use its length as the limit, so a limit of exactly that length must pass and
 * one byte less must fail. The buffer tests then follow capacity and size through single writes.
 */
#include "proxy/wire/limited_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

std::vector<nlohmann::json> samples() {
  return {
      nullptr,
      true,
      -7,
      18446744073709551615ull,
      0.1,
      1e300,
      100.0,
      "",
      "quote \" backslash \\ newline \n tab \t bell \x07 non-ASCII é ✓",
      nlohmann::json::array(),
      nlohmann::json::object(),
      nlohmann::json::parse(R"({"z":[1,2.5,{"b":null,"a":"x"}],"a":{"nested":[[],{}]},"m":"\u0000"})"),
      nlohmann::json::binary({1, 2, 255}),
  };
}

TEST(WriteJsonWithinLimit, WritesTheSharedWritersBytes) {
  for (const auto& value : samples()) {
    const std::string expected = corvane::json::to_json_string(value);
    auto exact = write_json_within_limit(value, expected.size());
    ASSERT_TRUE(exact) << expected;
    EXPECT_EQ(*exact, expected);
    // The shortest texts here, such as [] or "", are two bytes long, so taking one off cannot wrap
    // around.
    auto short_by_one = write_json_within_limit(value, expected.size() - 1);
    ASSERT_FALSE(short_by_one) << expected;
    EXPECT_EQ(short_by_one.error(), "request exceeds size limit");
  }
}

// Strings written straight into a roomy buffer come out as the shared writer writes them, escapes and invalid
// UTF-8 included, and the limit holds whatever the guess.
TEST(WriteJsonWithinLimit, AnExpectedSizeChangesNoByte) {
  std::vector<nlohmann::json> values = samples();
  // The first literal is split so that b is not read as another hex digit of \xff. The explicit
  // length of 4 keeps the trailing zero byte in the second.
  values.push_back({{"invalid", std::string("a\xff" "b\xc3", 4)}, {"controls", std::string("\x01\x1f\x7f\x00", 4)},
                    {"long", std::string(300, '\x02')}});
  for (const auto& value : values) {
    const std::string expected = corvane::json::to_json_string(value);
    // The last guess lies well above the limit, which must still hold.
    for (const std::size_t guess : {std::size_t{0}, expected.size(), 10 * expected.size() + 64}) {
      auto written = write_json_within_limit(value, expected.size(), guess);
      ASSERT_TRUE(written) << expected;
      EXPECT_EQ(*written, expected);
      EXPECT_FALSE(write_json_within_limit(value, expected.size() - 1, guess)) << expected;
    }
  }
}

TEST(WriteJsonWithinLimit, AHugeStringIsRefusedBeforeItIsCopied) {
  const nlohmann::json value{{"text", std::string(1 << 20, 'x')}};
  EXPECT_FALSE(write_json_within_limit(value, 1024));
}

TEST(LimitedJsonBuffer, GrowsByDoublingButNeverPastTheLimit) {
  LimitedJsonBuffer buffer(100);
  EXPECT_TRUE(buffer.write(std::string(10, 'a')));
  EXPECT_EQ(buffer.capacity(), 64u);
  EXPECT_TRUE(buffer.write(std::string(60, 'b')));
  EXPECT_EQ(buffer.capacity(), 100u);  // 128 clamped
  // 70 + 31 is 101, one byte over the limit; the 30 bytes tried next fit exactly.
  EXPECT_FALSE(buffer.write(std::string(31, 'c')));
  EXPECT_EQ(buffer.size(), 70u);  // a refused write leaves nothing behind
  EXPECT_TRUE(buffer.write(std::string(30, 'd')));
  EXPECT_EQ(buffer.size(), 100u);
  EXPECT_FALSE(buffer.write("e"));

  LimitedJsonBuffer small(1000);
  EXPECT_TRUE(small.write(std::string(300, 'a')));
  EXPECT_EQ(small.capacity(), 512u);  // 64, 128, 256, 512
  EXPECT_TRUE(small.write(std::string(300, 'b')));
  EXPECT_EQ(small.capacity(), 1000u);
  EXPECT_EQ(std::move(small).take(), std::string(300, 'a') + std::string(300, 'b'));
}

TEST(LimitedJsonBuffer, StartsAtTheExpectedSizeWithinTheLimit) {
  LimitedJsonBuffer guessed(1000, 300);
  EXPECT_TRUE(guessed.write("{"));
  EXPECT_EQ(guessed.capacity(), 300u);
  LimitedJsonBuffer capped(100, 5000);
  EXPECT_TRUE(capped.write("{"));
  EXPECT_EQ(capped.capacity(), 100u);

  // 99 bytes of room take a string of 16 bytes however it escapes ((99 - 2) / 6), not one of 17.
  EXPECT_FALSE(capped.write_string_in_place(std::string(17, 'a')));
  // The refused string leaves only the brace written before it.
  EXPECT_EQ(capped.size(), 1u);
  // \x01 escapes to six bytes, so this takes 2 + 96 and brings the size to 99.
  EXPECT_TRUE(capped.write_string_in_place(std::string(16, '\x01')));
  EXPECT_EQ(capped.size(), 1u + 2 + 16 * 6);
  EXPECT_EQ(capped.capacity(), 100u);
  // Even an empty string needs two quotes, and one byte is left.
  EXPECT_FALSE(capped.write_string_in_place(""));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
