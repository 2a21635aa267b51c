/*
 * Checks the strict readers that turn one JSON value into a typed catalog value or an error text.
 * Unlike the lenient import of a model, they fail the whole value when a known member has the
 * wrong type. Records can be given as an object or as an array of their fields in declared order.
 * The exception is reasoning_options_from_json, which reads a list, drops the elements that its
 * strict counterpart refuses and has no error to return.
 */
#include "catalog/member_readers.hpp"

#include <gtest/gtest.h>

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

TEST(MemberReaders, Support) {
  EXPECT_EQ(support_value_from_json(json("supported")).value(), Support::supported);
  // A variant may also be an object with its name as the single key and null as the value.
  EXPECT_EQ(support_value_from_json(json::parse(R"({"unsupported": null})")).value(), Support::unsupported);
  auto capital = support_value_from_json(json("Supported"));
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error(), "unknown variant `Supported`, expected one of `supported`, `unsupported`, `unknown`");
  // Booleans are refused here, although the model import reads true and false as supported and
  // unsupported.
  EXPECT_FALSE(support_value_from_json(json(true)));
  EXPECT_FALSE(support_value_from_json(json(1)));
  EXPECT_NE(support_value_from_json(json::parse(R"({"unknown": 1})")).error().find("expected unit"),
            std::string::npos);
  // Neither no key nor two keys name one variant, so both get the same error.
  EXPECT_NE(support_value_from_json(json::object()).error().find("map with a single key"), std::string::npos);
  EXPECT_NE(support_value_from_json(json::parse(R"({"supported": null, "unknown": null})")).error().find(
                "map with a single key"),
            std::string::npos);
}

TEST(MemberReaders, Capabilities) {
  auto empty = model_capabilities_from_json(json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ModelCapabilities{});

  // Members that are not part of the record are ignored, and missing ones stay unknown.
  auto some = model_capabilities_from_json(json::parse(R"({"tools": "supported", "other": 5})"));
  ASSERT_TRUE(some);
  EXPECT_EQ(some->tools, Support::supported);
  EXPECT_EQ(some->streaming, Support::unknown);

  // Array form may stop early; the rest default.
  auto array = model_capabilities_from_json(json::parse(R"(["unsupported", "supported"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->tools, Support::unsupported);
  EXPECT_EQ(array->streaming, Support::supported);
  EXPECT_EQ(array->images, Support::unknown);

  // One bad member fails the whole record; it is not replaced by unknown.
  EXPECT_FALSE(model_capabilities_from_json(json::parse(R"({"tools": true})")));
  EXPECT_FALSE(model_capabilities_from_json(json::parse(R"({"tools": null})")));  // defaulted, null is not a Support
  EXPECT_EQ(model_capabilities_from_json(json("x")).error(),
            "invalid type: string \"x\", expected struct ModelCapabilities");
}

TEST(MemberReaders, CostAndTier) {
  auto cost = cost_record_from_json(json::parse(R"({"input": 2, "output": null, "cache_read": -1})"));
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->input, 2.0);
  // For a price, null means the same as absent.
  EXPECT_FALSE(cost->output);
  EXPECT_EQ(cost->cache_read, -1.0);  // no range check in the strict record
  EXPECT_FALSE(cost_record_from_json(json::parse(R"({"input": "2"})")));

  auto tier = context_cost_tier_from_json(json::parse(R"({"above_input_tokens": 200000, "cost": {"input": 6}})"));
  ASSERT_TRUE(tier);
  EXPECT_EQ(tier->above_input_tokens, 200000u);
  EXPECT_EQ(tier->cost.input, 6.0);

  // The texts are compared in full. Both 200000.0 and 2e5 parse to the same double, hence the same
  // message. The threshold has to be a non-negative integer, and the array form needs exactly two
  // elements.
  struct Case {
    const char* text;
    const char* error;
  } failures[] = {
      {R"({"above_input_tokens": 200000.0, "cost": {}})", "invalid type: floating point `200000.0`, expected u64"},
      {R"({"above_input_tokens": 2e5, "cost": {}})", "invalid type: floating point `200000.0`, expected u64"},
      {R"({"above_input_tokens": -1, "cost": {}})", "invalid value: integer `-1`, expected u64"},
      {R"({"above_input_tokens": 1})", "missing field `cost`"},
      {R"({"cost": {}})", "missing field `above_input_tokens`"},
      {R"({"above_input_tokens": 1, "cost": null})", "invalid type: null, expected struct Cost"},
      {R"([1])", "invalid length 1, expected struct ContextCostTier with 2 elements"},
      {R"([1, {}, 3])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : failures) {
    auto result = context_cost_tier_from_json(json::parse(c.text));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
  // Array forms nest: the threshold is 5, and the cost array may stop after two of its four
  // prices.
  EXPECT_TRUE(context_cost_tier_from_json(json::parse(R"([5, [1, 2]])")));
}

TEST(MemberReaders, Modalities) {
  auto m = modalities_from_json(json::parse(R"({"input": ["text", "image", "text"]})"));
  ASSERT_TRUE(m);
  // Order and duplicates are kept as given.
  EXPECT_EQ(m->input, (std::vector<std::string>{"text", "image", "text"}));
  EXPECT_TRUE(m->output.empty());
  // A missing list reads as empty, but an explicit null is an error.
  EXPECT_FALSE(modalities_from_json(json::parse(R"({"input": null})")));
  EXPECT_FALSE(modalities_from_json(json::parse(R"({"input": ["text", 3]})")));
}

TEST(MemberReaders, ReasoningOption) {
  // The "type" member picks the variant wherever it stands in the text.
  auto effort = reasoning_option_from_json(json::parse(R"({"values": ["low", "high"], "type": "effort"})"));
  ASSERT_TRUE(effort);
  EXPECT_EQ(*effort, (ReasoningOption{ReasoningOption::Effort{{EffortLevel::low, EffortLevel::high}}}));

  auto budget = reasoning_option_from_json(json::parse(R"({"type": "budget_tokens", "max": 32000})"));
  ASSERT_TRUE(budget);
  EXPECT_EQ(*budget, (ReasoningOption{ReasoningOption::BudgetTokens{std::nullopt, 32000}}));

  // The array form starts with the type and needs both bounds, so an open bound is written as
  // null; leaving it out is an error, as in the table below.
  auto array = reasoning_option_from_json(json::parse(R"(["budget_tokens", 1024, null])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (ReasoningOption{ReasoningOption::BudgetTokens{1024, std::nullopt}}));

  // Effort names are matched with their exact case. Token bounds must be integers that fit 32
  // bits, so -1, 4294967296 and 1.5 are refused.
  struct Case {
    const char* text;
    const char* error_part;
  } failures[] = {
      {R"({"type": "effort", "values": ["High"]})",
       "unknown variant `High`, expected one of `none`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`"},
      {R"({"type": "toggle"})", "unknown variant `toggle`, expected `effort` or `budget_tokens`"},
      {R"({"values": []})", "missing field `type`"},
      {R"({"type": "effort"})", "missing field `values`"},
      {R"({"type": "effort", "values": "low"})", "expected a sequence"},
      {R"({"type": "budget_tokens", "min": -1})", "integer `-1`"},
      {R"({"type": "budget_tokens", "min": 4294967296})", "integer `4294967296`"},
      {R"({"type": "budget_tokens", "min": 1.5})", "floating point `1.5`"},
      {R"(["budget_tokens", 1])", "invalid length"},
      {R"("effort")", "expected internally tagged enum ReasoningOption"},
  };
  for (const auto& c : failures) {
    auto result = reasoning_option_from_json(json::parse(c.text));
    ASSERT_FALSE(result) << c.text;
    // Only a part of the message is matched here, unlike the tier table, so the full text is
    // printed on failure.
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.text << " -> " << result.error();
  }
}

TEST(MemberReaders, ReasoningOptionListDropsBadElements) {
  // The first element has an unknown type and the third lacks its values; both are dropped and the
  // valid one between them is kept.
  auto list = json::parse(
      R"([{"type": "toggle"}, {"type": "effort", "values": ["low", "high"]}, {"type": "effort"}])");
  auto options = reasoning_options_from_json(&list);
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0], (ReasoningOption{ReasoningOption::Effort{{EffortLevel::low, EffortLevel::high}}}));
  json not_array = json::object();
  // A value that is not an array and a null pointer both read as an empty list, so a caller can
  // pass on a member that was not found.
  EXPECT_TRUE(reasoning_options_from_json(&not_array).empty());
  EXPECT_TRUE(reasoning_options_from_json(nullptr).empty());
}

}  // namespace
}  // namespace corvane::catalog
