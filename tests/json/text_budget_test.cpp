/*
 * Checks that json_text_within_budget() judges a built value as the reader would judge its written
 * text. The first test writes a value, reads it back, takes the charge of the reread value and
 * uses that charge as the budget. The second compares nesting with what json_check_bounded()
 * accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/bounded.hpp"
#include "json/write.hpp"

namespace corvane::json {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Nodes and bytes are ample here, which leaves nesting as the limit that the second test can meet.
constexpr JsonBudget kRoomy{128, 1'000'000, 1'000'000'000};

// Values built in place, whose arrays and strings hold other capacities than the reader would give them.
std::vector<Json> built_values() {
  std::vector<Json> values;
  Json grown = Json::array();
  for (int i = 0; i < 9; ++i) grown.push_back(i);  // capacity 16 where the reader reserves 16 too, by another road
  values.push_back(grown);
  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back("x");
  values.push_back(five);
  std::string roomy_text = "a text with room to spare";
  roomy_text.reserve(400);
  values.push_back(Json{{"text", roomy_text}, {"list", Json::array()}, {"n", -3}, {"d", 0.5}});
  Json exact_four = Json::array({1, 2, 3, 4});
  values.push_back(Json{{"choices", Json::array({{{"delta", {{"content", "hi"}}}, {"index", 0}}})},
                        {"four", exact_four},
                        {"empty", Json::object()}});
  values.push_back(Json("short"));
  values.push_back(Json(nullptr));
  return values;
}

TEST(JsonTextWithinBudget, ChargesWhatReadingTheWrittenTextWouldCharge) {
  for (const Json& value : built_values()) {
    const std::string text = to_json_string(value);
    SCOPED_TRACE(text);
    const auto reread = json_from_str_bounded(text, kRoomy);
    ASSERT_TRUE(reread);
    // The charge is taken from the reread value, not the built one, because their capacities may
    // differ.
    const auto charge = json_value_within_budget(*reread, kRoomy);
    ASSERT_TRUE(charge);
    // The budget is inclusive: the exact charge fits, and one node or one byte less must fail.
    // That pins the count from both sides.
    EXPECT_TRUE(json_text_within_budget(value, {128, charge->nodes, charge->bytes}));
    EXPECT_FALSE(json_text_within_budget(value, {128, charge->nodes - 1, charge->bytes}));
    EXPECT_FALSE(json_text_within_budget(value, {128, charge->nodes, charge->bytes - 1}));
    EXPECT_TRUE(json_check_bounded(text, {128, charge->nodes, charge->bytes}));
    EXPECT_FALSE(json_check_bounded(text, {128, charge->nodes, charge->bytes - 1}));
  }
}

TEST(JsonTextWithinBudget, NestingFollowsTheReader) {
  for (const bool objects : {false, true}) {
    for (const std::size_t levels : {std::size_t{126}, std::size_t{127}, std::size_t{128}, std::size_t{129}}) {
      Json value = objects ? Json::object() : Json::array();
      // Counting starts at 1 because the innermost empty container is already one level.
      for (std::size_t i = 1; i < levels; ++i) {
        Json outer = objects ? Json::object() : Json::array();
        if (objects) {
          outer["k"] = std::move(value);
        } else {
          outer.push_back(std::move(value));
        }
        value = std::move(outer);
      }
      const bool reads = json_check_bounded(to_json_string(value), kRoomy).has_value();
      EXPECT_EQ(json_text_within_budget(value, kRoomy), reads) << levels << (objects ? " objects" : " arrays");
      // With 128 in the budget, 127 levels pass and the 128th is refused. This also keeps both
      // checks from agreeing on a wrong limit.
      EXPECT_EQ(reads, levels <= 127) << levels;
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::json
