/*
 * Checks how catalog records for one model combine when they come from sources of different rank.
 * Records built by one helper share a single key, so each insert or merge after the first meets
 * the entry left by the earlier ones. Rank is settled field by field, with field_sources
 * remembering who set what, while the entry's own source follows the last merge that changed
 * something. Some tests go through insert_catalog_model and a snapshot, others call
 * merge_catalog_model on a bare entry.
 */
#include "catalog/merge.hpp"
#include "catalog/snapshot.hpp"

#include <gtest/gtest.h>

#include "catalog/cost_util.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

// Provider and name are fixed so that records from different sources land on the same key,
// "openai/gpt-x", and differ only in source and in what a test sets afterwards.
CatalogModel record(ModelSource source) {
  CatalogModel m = new_catalog_model("openai", "gpt-x");
  m.source = source;
  return m;
}

// Inserts public, builtin, then public again, so the last writer is not the highest rank. The
// label stays "Builtin", which shows that rank decides and not recency.
TEST(Merge, HigherRankProtectsFieldsFromLowerRank) {
  CatalogSnapshot catalog;
  auto pub = record(ModelSource::public_catalog);
  pub.label = "Public";
  pub.context_window_tokens = 1000;
  insert_catalog_model(catalog, pub);

  auto builtin = record(ModelSource::builtin);
  builtin.label = "Builtin";
  insert_catalog_model(catalog, builtin);

  auto refreshed = record(ModelSource::public_catalog);
  refreshed.label = "Refreshed";
  refreshed.max_output_tokens = 64;
  insert_catalog_model(catalog, refreshed);

  const auto& entry = catalog.models.at("openai/gpt-x");
  EXPECT_EQ(entry.label, "Builtin");
  // Builtin outranks public but left this field unset, so the 1000 from the first insert survives.
  EXPECT_EQ(entry.context_window_tokens, 1000u);
  EXPECT_EQ(entry.max_output_tokens, 64u);  // a field no higher layer set
  EXPECT_EQ(entry.source, ModelSource::builtin);
  EXPECT_EQ(entry.field_sources.at("label"), ModelSource::builtin);
  EXPECT_EQ(entry.field_sources.at("max_output_tokens"), ModelSource::public_catalog);
}

// The second record is local, which outranks public, so the kept values can't be explained by
// rank: a default value simply doesn't count as set.
TEST(Merge, UnsetValuesNeverClear) {
  CatalogModel entry = record(ModelSource::public_catalog);
  CatalogModel first = record(ModelSource::public_catalog);
  first.label = "L";
  first.capabilities.tools = Support::supported;
  first.reasoning_options = {ReasoningOption{ReasoningOption::BudgetTokens{1024, std::nullopt}}};
  first.modalities.input = {"text"};
  merge_catalog_model(entry, first);

  CatalogModel local = record(ModelSource::local);  // label == name, unknown capabilities, empty lists
  merge_catalog_model(entry, local);
  EXPECT_EQ(entry.label, "L");
  EXPECT_EQ(entry.capabilities.tools, Support::supported);
  EXPECT_EQ(entry.reasoning_options.size(), 1u);
  EXPECT_EQ(entry.modalities.input.size(), 1u);
  EXPECT_EQ(entry.source, ModelSource::public_catalog);  // nothing changed, so the source stays
}

// The family is first set through a merge, so that builtin is on record as its owner before the
// local record competes for it.
TEST(Merge, LocalAlwaysWinsAndTakesTheSource) {
  CatalogModel entry = record(ModelSource::builtin);
  CatalogModel b = record(ModelSource::builtin);
  b.family = ModelFamily::gpt;
  merge_catalog_model(entry, b);
  CatalogModel local = record(ModelSource::local);
  local.family = ModelFamily::claude;
  merge_catalog_model(entry, local);
  EXPECT_EQ(entry.family, ModelFamily::claude);
  EXPECT_EQ(entry.source, ModelSource::local);
}

TEST(Merge, PricesMergeOneByOne) {
  CatalogModel entry = record(ModelSource::public_catalog);
  CatalogModel a = record(ModelSource::public_catalog);
  a.cost = make_cost(3.0, 15.0, 0.3, std::nullopt);
  merge_catalog_model(entry, a);

  CatalogModel b = record(ModelSource::builtin);
  // Arguments run input, output, cache read, cache write. Only 20.0 can take effect: the missing
  // input keeps 3.0, the negative price leaves 0.3 alone, and the infinite one leaves cache write
  // unset, with no field_sources entry.
  b.cost = make_cost(std::nullopt, 20.0, -1.0, std::numeric_limits<double>::infinity());
  merge_catalog_model(entry, b);
  EXPECT_EQ(entry.cost, (make_cost(3.0, 20.0, 0.3, std::nullopt)));
  EXPECT_EQ(entry.field_sources.at("cost.input"), ModelSource::public_catalog);
  EXPECT_EQ(entry.field_sources.at("cost.output"), ModelSource::builtin);
  EXPECT_FALSE(entry.field_sources.contains("cost.cache_write"));

  // A cost with no usable price leaves an absent cost absent.
  CatalogModel fresh = record(ModelSource::public_catalog);
  CatalogModel unusable = record(ModelSource::public_catalog);
  unusable.cost = make_cost(-1.0, std::nullopt, std::nullopt, std::nullopt);
  merge_catalog_model(fresh, unusable);
  EXPECT_FALSE(fresh.cost);
}

TEST(Merge, EmptyTierListReplacesAndMergeIsIdempotent) {
  CatalogModel entry = record(ModelSource::public_catalog);
  CatalogModel a = record(ModelSource::public_catalog);
  // One tier, priced at 6.0 for input above 200000 input tokens.
  a.context_cost_tiers = std::vector<ContextCostTier>{{200000, make_cost(6.0)}};
  a.fetched_at = UtcTime{std::chrono::seconds(1000)};
  merge_catalog_model(entry, a);
  CatalogModel once = entry;
  merge_catalog_model(entry, a);
  EXPECT_EQ(entry, once);
  EXPECT_EQ(entry.fetched_at, a.fetched_at);

  CatalogModel b = record(ModelSource::public_catalog);
  // emplace() makes the optional hold an empty vector, which counts as a set value and replaces
  // the earlier tier. An optional left at nullopt would have changed nothing.
  b.context_cost_tiers.emplace();
  merge_catalog_model(entry, b);
  ASSERT_TRUE(entry.context_cost_tiers);
  EXPECT_TRUE(entry.context_cost_tiers->empty());
}

TEST(Merge, NewEntryRecordsExactlyTheFieldsSet) {
  CatalogSnapshot catalog;
  CatalogModel m = record(ModelSource::public_catalog);
  // Unsupported is a known answer, so it is recorded like any other set value; only unknown is
  // skipped.
  m.capabilities.streaming = Support::unsupported;
  m.cost = make_cost(std::nullopt, 1.0);
  m.release_date = std::chrono::year{2026} / 1 / 1;
  insert_catalog_model(catalog, m);
  const auto& entry = catalog.models.at("openai/gpt-x");
  std::vector<std::string> paths;
  for (const auto& [path, source] : entry.field_sources) paths.push_back(path);
  // The comparison depends on order, so the paths must be listed alphabetically, as the loop meets
  // them. The extra parentheses keep the commas inside the braces from splitting the macro
  // argument.
  EXPECT_EQ(paths, (std::vector<std::string>{"capabilities.streaming", "cost.output", "release_date"}));
  EXPECT_EQ(entry.source, ModelSource::public_catalog);
}

}  // namespace
}  // namespace corvane::catalog
