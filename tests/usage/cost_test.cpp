/*
 * Checks how the token counts of a usage object become a cost, first with prices handed in
 * directly, then with prices looked up by provider and model, and last through the callers that
 * put the result into an answer, a log record or a stream event. Expected amounts are tokens times
 * price divided by 1,000,000, so they depend on the prices in catalog_environment.cpp and must
 * change with them. Usages are mostly parsed from text because the kind of a number matters: 12 is
 * a count, 12.0 is not.
 */
#include "usage/cost.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "usage/json_text.hpp"

// The priced models used here are set up for the whole program in catalog_environment.cpp.
namespace corvane::usage {
namespace CORVANE_UNITY_ID {

using test_support::read;
using test_support::text;

using nlohmann::json;

// JSON text has no literal for NaN or infinity, so usages that carry them are built in code from
// these two values.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A missing price is filled in with the largest known one, and NaN is passed over in that choice.
// In the first case 1,000 * 3 + 100 * 15 + 2,000 * 15 = 34,500, which is 0.0345 at prices per
// million tokens. There is no amount, rather than 0, when no price is known, when the counts are
// all 0 or absent, or when the result overflows a double.
TEST(ComputeCost, MissingPricesAndZeroCounts) {
  const std::optional<double> none;
  struct Case {
    const char* name;
    catalog::Cost prices;
    const char* usage;
    // Nothing here means that no cost can be given, which is not the same as a cost of 0.
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"the largest known price stands in for cache reads", {3.0, 15.0, {}, {}},
       R"({"uncached_input_tokens":1000,"completion_tokens":100,"cache_read_tokens":2000})", 0.0345},
      {"only output priced", {{}, 10.0, {}, {}}, R"({"prompt_tokens":1000})", 0.01},
      {"prompt tokens billed when no uncached count", {2.0, {}, {}, {}}, R"({"prompt_tokens":500})", 0.001},
      {"uncached count wins over prompt tokens", {2.0, {}, {}, {}},
       R"({"prompt_tokens":500,"uncached_input_tokens":100})", 0.0002},
      {"every price of its own", {1.0, 2.0, 0.5, 4.0},
       R"({"uncached_input_tokens":1000000,"completion_tokens":1000000,"cache_read_tokens":1000000,
           "cache_write_tokens":1000000})",
       7.5},
      {"a NaN price never stands in over a number", {kNan, 10.0, {}, {}}, R"({"cache_read_tokens":1000})", 0.01},
      {"no price at all", {}, R"({"prompt_tokens":1})", none},
      {"all counts 0 whatever the prices", {3.0, 15.0, 1.0, 1.0},
       R"({"prompt_tokens":0,"completion_tokens":0,"cache_read_tokens":0})", none},
      {"no counts at all", {3.0, 15.0, {}, {}}, R"({"prompt_tokens":12.0,"completion_tokens":"5"})", none},
      {"an amount too large for a number is none", {std::numeric_limits<double>::max(), {}, {}, {}},
       R"({"prompt_tokens":18446744073709551615})", none},
  };
  for (const auto& c : cases) {
    const auto got = compute_cost(read(c.usage), c.prices);
    // Presence is asserted first, so the values below are dereferenced only when both exist. The
    // tolerance absorbs rounding in the summed products.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-12) << c.name;
    }
  }
}

// The lookup tries provider/model first and falls back to the model name alone when that entry is
// missing or has no prices. For acme/shared-name the bare name is an alias of other/shared-name,
// so a million tokens cost 5. The -1 stands for no result, since none of these prices can give a
// negative amount.
TEST(CatalogCost, QualifiedThenBareLookup) {
  const json usage = read(R"({"uncached_input_tokens":1000000})");
  EXPECT_DOUBLE_EQ(catalog_cost("acme", "priced", usage).value_or(-1), 3.0);
  // Known only under its bare id.
  EXPECT_DOUBLE_EQ(catalog_cost("nowhere", "only-bare", usage).value_or(-1), 1.0);
  // The qualified entry has no prices; the bare name finds one that has.
  EXPECT_DOUBLE_EQ(catalog_cost("acme", "shared-name", usage).value_or(-1), 5.0);
  // An entry without prices and an unknown model both end as no result, not as an error or a cost
  // of 0.
  EXPECT_FALSE(catalog_cost("acme", "unpriced", usage));
  EXPECT_FALSE(catalog_cost("acme", "no-such-model", usage));
  EXPECT_FALSE(catalog_cost("acme", "priced", read("{}"))) << "nothing to price";

  // The same lookup, giving the prices themselves. The assertion ends the test before the next
  // line would dereference an empty result.
  ASSERT_TRUE(catalog_cost_for("acme", "priced"));
  EXPECT_EQ(*catalog_cost_for("acme", "priced"), (catalog::Cost{3.0, 15.0, {}, {}}));
  EXPECT_EQ(*catalog_cost_for("acme", "shared-name"), (catalog::Cost{5.0, {}, {}, {}}));
  EXPECT_FALSE(catalog_cost_for("acme", "unpriced"));
  EXPECT_FALSE(catalog_cost_for("acme", "no-such-model"));
  // No tiers on this path: the base input price.
  EXPECT_EQ(catalog_cost_for("acme", "tiered")->input, 1.0);
}

// The seven names are asked in the same order for three rounds, so each repeat comes after six
// other names. Hits, fallbacks and misses must answer alike in every round, whatever is kept from
// earlier lookups.
TEST(CatalogCost, RepeatedInTurnWithMoreNamesThanAThreadRemembersGiveTheSameAnswers) {
  const json usage = read(R"({"uncached_input_tokens":1000000})");
  struct Asked {
    const char* provider;
    const char* model;
    double cost;  // -1: none
  };
  // nowhere/priced has no entry of its own and gets the acme price of 3 through its bare name.
  const Asked asked[] = {{"acme", "priced", 3.0},     {"nowhere", "only-bare", 1.0}, {"acme", "shared-name", 5.0},
                         {"acme", "unpriced", -1},    {"acme", "no-such-model", -1}, {"nowhere", "priced", 3.0}, 
                         {"other", "shared-name", 5.0}};
  for (int round = 0; round < 3; ++round) {
    for (const Asked& a : asked) {
      EXPECT_DOUBLE_EQ(catalog_cost(a.provider, a.model, usage).value_or(-1), a.cost) << a.provider << "/" << a.model;
    }
  }
}

// The bound is exclusive, and crossing it reprices the whole prompt, not just the tokens above it:
// 1,000 tokens stay at the base price of 1, while 1,001 are all charged at 2.
TEST(CatalogCost, ContextTierChosenByTheWholePromptSize) {
  // The tier applies above 1,000 input tokens; cached reads and writes count towards the prompt size.
  EXPECT_DOUBLE_EQ(catalog_cost("acme", "tiered", read(R"({"uncached_input_tokens":1000})")).value_or(-1), 0.001);
  // The size is 600 + 300 + 101 = 1,001, one above the bound. The model has no cache prices, so
  // cached tokens take the tier's input price of 2 as well, giving 0.002002 in all.
  EXPECT_DOUBLE_EQ(
      catalog_cost("acme", "tiered", read(R"({"uncached_input_tokens":600,"cache_read_tokens":300,
                                              "cache_write_tokens":101})"))
          .value_or(-1),
      (600 * 2.0 + 300 * 2.0 + 101 * 2.0) / 1e6);
  // Without an uncached count the prompt tokens are the size.
  EXPECT_DOUBLE_EQ(catalog_cost("acme", "tiered", read(R"({"prompt_tokens":1001})")).value_or(-1), 1001 * 2.0 / 1e6);
}

// The cost is compared as text, which keeps null, 0 and 0.0 apart; a numeric comparison would
// treat the last two as equal.
struct Attached {
  const char* name;
  const char* model;
  json usage;
  const char* cost_usd;  // as written
  const char* source;
};

TEST(AttachCost, SourceAndAmount) {
  // acme/output-only prices 2,000 completion tokens at 0.02.
  const Attached cases[] = {
      {"provider charge 0", "output-only", read(R"({"completion_tokens":2000,"cost":0})"), "0.0", "provider"},
      {"provider charge wins over the catalogue", "output-only", read(R"({"completion_tokens":2000,"cost":1.5})"),
       "1.5", "provider"},
      {"negative charge falls through", "output-only", read(R"({"completion_tokens":2000,"cost":-1})"), "0.02",
       "catalog"},
      {"text charge falls through", "output-only", read(R"({"completion_tokens":2000,"cost":"1"})"), "0.02",
       "catalog"},
      {"infinite charge falls through", "output-only", json{{"completion_tokens", 2000}, {"cost", kInf}}, "0.02",
       "catalog"},
      {"floor above the catalogue", "output-only",
       read(R"({"completion_tokens":2000,"provider_cost_floor_usd":0.05})"), "0.05", "provider_floor"},
      {"floor below the catalogue", "output-only",
       read(R"({"completion_tokens":2000,"provider_cost_floor_usd":0.01})"), "0.02", "catalog"},
      {"floor equal to the catalogue", "output-only",
       read(R"({"completion_tokens":2000,"provider_cost_floor_usd":0.02})"), "0.02", "catalog"},
      {"floor without a price", "unpriced", read(R"({"completion_tokens":2000,"provider_cost_floor_usd":0.01})"),
       "0.01", "provider_floor"},
      {"invalid floor", "unpriced", read(R"({"completion_tokens":2000,"provider_cost_floor_usd":-0.01})"), "null",
       "catalog"},
      {"no price, no floor", "unpriced", read(R"({"completion_tokens":2000})"), "null", "catalog"},
      {"earlier values replaced", "unpriced", read(R"({"cost_usd":9,"cost_source":"provider"})"), "null", "catalog"},
  };
  for (const auto& c : cases) {
    // attach_cost works on the whole answer and writes into its usage member, so the usage of the
    // case is wrapped first.
    json response{{"usage", c.usage}};
    attach_cost("acme", c.model, response);
    EXPECT_EQ(text(response["usage"]["cost_usd"]), c.cost_usd) << c.name;
    EXPECT_EQ(response["usage"]["cost_source"], c.source) << c.name;
  }
}

// The cases are a missing, null or array usage and an answer that is itself no object. No usage
// member may be created for them.
TEST(AttachCost, WritesNothingWithoutAUsageObject) {
  for (const char* answer : {R"({"id":"x"})", R"({"usage":null})", R"({"usage":[1]})", "[]", "null"}) {
    json response = read(answer);
    // Parsing the same text again gives an untouched copy to compare with.
    attach_cost("acme", "priced", response);
    EXPECT_EQ(text(response), text(read(answer))) << answer;
  }
}

// Negative zero passes because it is not below 0. The last case is a bare number in place of the
// usage object, which must be refused although the number would be a valid charge.
TEST(UsageHasProviderCost, ValidChargesOnly) {
  EXPECT_TRUE(usage_has_provider_cost(read(R"({"cost":0})")));
  EXPECT_TRUE(usage_has_provider_cost(read(R"({"cost":-0.0})")));
  EXPECT_TRUE(usage_has_provider_cost(read(R"({"cost":0.25})")));
  EXPECT_FALSE(usage_has_provider_cost(read(R"({"cost":-1})")));
  EXPECT_FALSE(usage_has_provider_cost(read(R"({"cost":"0.25"})")));
  EXPECT_FALSE(usage_has_provider_cost(json{{"cost", kNan}}));
  EXPECT_FALSE(usage_has_provider_cost(read(R"({})")));
  EXPECT_FALSE(usage_has_provider_cost(read("0.25")));
}

// A text in cost_source marks the usage as priced, whatever the text says, and its stored amount
// is then reported as it is.
TEST(LogCostFields, PricedAlreadyThenProviderThenCatalogue) {
  const auto priced = log_cost_fields("acme", "output-only", read(R"({"cost_source":"anything","cost_usd":3})"));
  EXPECT_EQ(priced.amount, 3.0);
  EXPECT_EQ(priced.source, "anything");

  // The stored figures stand even when the catalogue could price the usage.
  const auto unpriced =
      log_cost_fields("acme", "output-only", read(R"({"completion_tokens":2000,"cost_source":"catalog","cost_usd":null})"));
  EXPECT_EQ(unpriced.amount, std::nullopt);
  EXPECT_EQ(unpriced.source, "catalog");

  // The provider's 0.5 is preferred to the 0.02 that the catalogue gives for 2,000 completion
  // tokens.
  const auto provider = log_cost_fields("acme", "output-only", read(R"({"completion_tokens":2000,"cost":0.5})"));
  EXPECT_EQ(provider.amount, 0.5);
  EXPECT_EQ(provider.source, "provider");

  // A source that is not a text does not count as priced; the floor is not consulted on this path.
  const auto catalog = log_cost_fields(
      "acme", "output-only", read(R"({"completion_tokens":2000,"cost_source":7,"provider_cost_floor_usd":0.5})"));
  EXPECT_DOUBLE_EQ(catalog.amount.value_or(-1), 0.02);
  EXPECT_EQ(catalog.source, "catalog");

  // Without any amount the source still names the catalogue, and the floor of 0.5 does not fill
  // the gap.
  const auto nothing = log_cost_fields("acme", "unpriced", read(R"({"provider_cost_floor_usd":0.5})"));
  EXPECT_EQ(nothing.amount, std::nullopt);
  EXPECT_EQ(nothing.source, "catalog");
}

// Builds event data with three nodes more than `zeros`: the outer object, the empty usage object
// and the array. with_zeros(2) gives {"usage":{},"x":[0,0]}, which is 5 nodes.
std::string with_zeros(std::size_t zeros) {
  std::string data = R"({"usage":{},"x":[)";
  for (std::size_t i = 0; i < zeros; ++i) data += i == 0 ? "0" : ",0";
  return data + "]}";
}

// These texts must come back byte for byte, not parsed and rewritten. The marker is "usage":{
// without a space, and finding it is not enough: it may sit in a nested object or in text that
// does not parse.
TEST(AddCostToSseData, ForwardsWhatItCannotOrNeedNotPrice) {
  const std::string unchanged[] = {
      R"({"choices":[{"delta":{"content":"hi"}}]})",
      R"({"usage": {"completion_tokens":2000}})",  // not the exact marker
      R"({"usage":null})",
      R"({"usage":{)",                                        // the marker, but not JSON
      R"({"x":{"usage":{"completion_tokens":2000}}})",        // not at the top level
      R"(["usage":{"completion_tokens":2000}])",
      R"({"usage":"text","inner":{"usage":{}}})",
  };
  for (const std::string& data : unchanged) EXPECT_EQ(add_cost_to_sse_data("acme", "output-only", data), data);
}

// A priced event is written anew as a whole, so its spaces go and its members are sorted,
// including those that have nothing to do with the usage.
TEST(AddCostToSseData, PricesTheUsageAndWritesCompactInNameOrder) {
  const std::string data = R"({"id":"c1", "usage":{"completion_tokens":2000}, "choices":[], "model":"m"})";
  EXPECT_EQ(add_cost_to_sse_data("acme", "output-only", data),
            R"({"choices":[],"id":"c1","model":"m","usage":{"completion_tokens":2000,"cost_source":"catalog",)"
            R"("cost_usd":0.02}})");
  // The provider's integer 0 stays as it came, while the added amount is a floating-point 0.0.
  EXPECT_EQ(add_cost_to_sse_data("acme", "unpriced", R"({"usage":{"cost":0}})"),
            R"({"usage":{"cost":0,"cost_source":"provider","cost_usd":0.0}})");
}

TEST(AddCostToSseData, OverTheStreamBudgetBecomesTheComplexityError) {
  // This text takes the place of the whole event data; nothing of the original is passed on.
  constexpr std::string_view kError = R"({"message":"stream JSON exceeds complexity limit","type":"error"})";
  // Object, usage object, array and its zeros: 16,384 nodes is the limit itself.
  const std::string at_limit = add_cost_to_sse_data("acme", "unpriced", with_zeros(16381));
  // 16,381 zeros and 3 other nodes make 16,384, which is still priced. One zero more tips it over.
  EXPECT_NE(at_limit, kError);
  EXPECT_NE(at_limit.find(R"("cost_source":"catalog")"), std::string::npos);
  EXPECT_EQ(add_cost_to_sse_data("acme", "unpriced", with_zeros(16382)), kError);

  // Nesting deeper than the reader allows is the same condition, not a syntax error.
  const std::string deep = R"({"usage":{},"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The brackets are balanced and make only some 200 nodes, so the depth alone causes this result.
  EXPECT_EQ(add_cost_to_sse_data("acme", "unpriced", deep), kError);
}

}  // namespace
}  // namespace corvane::usage
