/*
 * Checks how a model text is found in a snapshot and how the found model is priced.
 * snapshot_lookup goes through aliases, the qualified and bare indexes and a builtin table, and
 * snapshot_resolve also tries the text without its variant suffixes. model_pricing then lays the
 * context tiers that apply to a token count over the base cost, field by field.
 */
#include "catalog/lookup.hpp"
#include "catalog/pricing.hpp"
#include "catalog/variant.hpp"

#include <gtest/gtest.h>

#include "catalog/cost_util.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

// Inserting through insert_catalog_model fills the indexes along with the models; aliases stay
// empty for the test to set.
CatalogSnapshot catalog_of(std::initializer_list<std::pair<const char*, const char*>> models) {
  CatalogSnapshot catalog;
  for (const auto& [provider, name] : models) insert_catalog_model(catalog, new_catalog_model(provider, name));
  return catalog;
}

// Gives a miss a printable text, so a failed expectation shows it and a null pointer is not
// followed.
std::string found(const CatalogModel* m) { return m ? m->id : "<none>"; }

TEST(Lookup, Aliases) {
  auto catalog = catalog_of({{"openai", "gpt-4o"}, {"openai", "gpt-4o-mini"}});
  catalog.aliases = {{"a", "b"}, {"b", "a"}, {"self", "self"}, {"openai/gpt-4o", "openai/gpt-4o-mini"},
                     {"fast", "quick"}, {"quick", "openai/gpt-4o"}};
  // The loop a -> b -> a, like the self alias below, must end as a miss instead of running
  // forever.
  EXPECT_EQ(found(snapshot_lookup(catalog, "a")), "<none>");
  EXPECT_EQ(found(snapshot_lookup(catalog, "self")), "<none>");
  EXPECT_EQ(found(snapshot_lookup(catalog, "openai/gpt-4o")), "openai/gpt-4o-mini");  // the alias wins
  EXPECT_EQ(found(snapshot_lookup(catalog, "fast")), "openai/gpt-4o-mini");            // chains are followed
}

TEST(Lookup, IndexesMatchOnlyUniqueForms) {
  auto catalog = catalog_of({{"anthropic", "claude-sonnet-4-5"}, {"a", "shared"}, {"b", "shared"}});
  EXPECT_EQ(found(snapshot_lookup(catalog, "anthropic/claude-sonnet-4.5")), "anthropic/claude-sonnet-4-5");
  EXPECT_EQ(found(snapshot_lookup(catalog, "claude-sonnet-4.5")), "anthropic/claude-sonnet-4-5");
  // Two providers share this bare name, so it is ambiguous and nothing is picked; the qualified
  // text below settles it.
  EXPECT_EQ(found(snapshot_lookup(catalog, "shared")), "<none>");
  EXPECT_EQ(found(snapshot_lookup(catalog, "a/shared")), "a/shared");
  EXPECT_EQ(found(snapshot_lookup(catalog, "Claude-sonnet-4.5")), "<none>");
}

TEST(Lookup, QualifiedMissDoesNotFallToBare) {
  // Two records produce the qualified form "p/x" (one by name, one by its region prefix).
  auto catalog = catalog_of({{"p", "x"}, {"p", "us.x"}, {"q", "y"}});
  EXPECT_EQ(found(snapshot_lookup(catalog, "x")), "<none>");
  // The bare index alone would give "q/y". The two candidates here are ambiguous, and that ends
  // the search.
  catalog.qualified_index["y"] = {"p/x", "q/y"};  // a key that is also a unique bare form
  EXPECT_EQ(found(snapshot_lookup(catalog, "y")), "<none>");
}

TEST(Lookup, BuiltinTableDecidesBareNames) {
  auto catalog = catalog_of({{"openai", "gpt-6-sol"}, {"chatgpt", "gpt-6-sol"}});
  // Both providers file this name, so the bare index alone could not decide.
  EXPECT_EQ(found(snapshot_lookup(catalog, "gpt-6-sol")), "openai/gpt-6-sol");
}

TEST(Lookup, VariantSuffixes) {
  // Suffixes are taken off the end repeatedly and must match exactly: a trailing space or capitals
  // keep them on.
  EXPECT_EQ(strip_variant_suffixes("a:online:exacto"), "a");
  EXPECT_EQ(strip_variant_suffixes(":free"), "");
  EXPECT_EQ(strip_variant_suffixes("a:free "), "a:free ");
  EXPECT_EQ(strip_variant_suffixes("a:FREE"), "a:FREE");
  EXPECT_EQ(strip_variant_suffixes("m:free:nitro"), "m");

  auto catalog = catalog_of({{"openrouter", "x"}, {"openrouter", "m:free"}});
  EXPECT_EQ(found(snapshot_resolve(catalog, "openrouter/x:free")), "openrouter/x");
  EXPECT_EQ(found(snapshot_lookup(catalog, "openrouter/x:free")), "<none>");
  // Only the fully stripped text is tried.
  EXPECT_EQ(found(snapshot_resolve(catalog, "openrouter/m:free:nitro")), "<none>");
}

TEST(Lookup, CopyOutlivesSnapshot) {
  std::shared_ptr<const CatalogModel> copy;
  {
    auto catalog = catalog_of({{"p", "m"}});
    // The copy must own its data, as the snapshot is destroyed at the end of this scope.
    copy = catalog_model_from_entry(*snapshot_lookup(catalog, "p/m"));
  }
  EXPECT_EQ(copy->id, "p/m");
}

CatalogModel tiered(ModelSource tiers_source) {
  CatalogModel m = new_catalog_model("p", "m");
  m.source = ModelSource::public_catalog;
  m.cost = make_cost(3.0, 15.0);
  // The larger threshold is listed first and has no output price, so the results depend on
  // thresholds, not list positions.
  m.context_cost_tiers = std::vector<ContextCostTier>{{1'000'000, make_cost(12.0)}, {200'000, make_cost(6.0, 22.5)}};
  m.field_sources["context_cost_tiers"] = tiers_source;
  return m;
}

TEST(Pricing, ContextTiers) {
  auto m = tiered(ModelSource::public_catalog);
  struct Case {
    std::uint64_t tokens;
    double input, output;
  } cases[] = {{0, 3, 15}, {200'000, 3, 15}, {200'001, 6, 22.5}, {1'000'000, 6, 22.5}, {2'000'000, 12, 22.5}};
  // A tier starts above its threshold: 200,000 tokens still cost 3 and 15, 200,001 cost 6 and
  // 22.5. At 2,000,000 the upper tier sets input to 12, and output stays 22.5 from the lower tier.
  for (const auto& c : cases) {
    auto price = model_pricing(m, c.tokens);
    ASSERT_TRUE(price);
    EXPECT_EQ(price->input, c.input) << c.tokens;
    EXPECT_EQ(price->output, c.output) << c.tokens;
    EXPECT_FALSE(price->cache_read);
  }
}

TEST(Pricing, HigherRankedBasePriceKeepsAgainstTiers) {
  auto m = tiered(ModelSource::public_catalog);
  // The rank is compared per field: the local input price outlasts the public tiers, while output
  // still takes the tier price.
  m.field_sources["cost.input"] = ModelSource::local;
  for (std::uint64_t tokens : {100u, 200'001u, 2'000'000u}) {
    auto price = model_pricing(m, tokens);
    EXPECT_EQ(price->input, 3.0) << tokens;
  }
  EXPECT_EQ(model_pricing(m, 2'000'000)->output, 22.5);
}

TEST(Pricing, UnusableTierPricesAndMissingCost) {
  auto m = tiered(ModelSource::public_catalog);
  (*m.context_cost_tiers)[0].cost.input = -1.0;
  // The tier at 1,000,000 has no usable input now, so the 6.0 of the tier at 200,000 stands.
  EXPECT_EQ(model_pricing(m, 2'000'000)->input, 6.0);
  (*m.context_cost_tiers)[0].cost.input = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(model_pricing(m, 2'000'000)->input, 6.0);
  // Tiers only adjust a base cost; without one there is no price at all.
  m.cost.reset();
  EXPECT_FALSE(model_pricing(m, 2'000'000));
}

TEST(Pricing, EqualThresholdsKeepListOrder) {
  CatalogModel m = new_catalog_model("p", "m");
  m.cost = make_cost(1.0);
  m.context_cost_tiers = std::vector<ContextCostTier>{{10, make_cost(2.0)}, {10, make_cost(3.0)}};
  // Both tiers apply at 11 tokens, and the later one in the list overwrites 2.0 with 3.0.
  EXPECT_EQ(model_pricing(m, 11)->input, 3.0);
}

}  // namespace
}  // namespace corvane::catalog
