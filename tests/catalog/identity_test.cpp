/*
 * Checks the identities derived from a provider and a model name: the spellings of Claude names,
 * the keys that insert_catalog_model files in the bare and qualified indexes, the bytes those
 * identities are charged, and the error texts. Each test builds its own snapshot or budget, so no
 * order between tests matters. Both indexes map a key to a set of full ids.
 */
#include "catalog/aliases.hpp"
#include "catalog/snapshot.hpp"

#include <gtest/gtest.h>

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

using Forms = std::vector<std::string>;

TEST(Identity, ClaudeIdForms) {
  // The dashed spelling comes first and the dotted one second, whichever was given.
  EXPECT_EQ(claude_id_forms("claude-3-7-sonnet"), (Forms{"claude-3-7-sonnet", "claude-3.7-sonnet"}));
  EXPECT_EQ(claude_id_forms("claude-opus-4.6"), (Forms{"claude-opus-4-6", "claude-opus-4.6"}));
  // Only the version pair changes: "4-5-20251101" gives "4.5-20251101", so the date keeps its
  // dash.
  EXPECT_EQ(claude_id_forms("claude-opus-4-5-20251101"),
            (Forms{"claude-opus-4-5-20251101", "claude-opus-4.5-20251101"}));
  // An empty rest still gives two entries, which are equal; the list is not reduced to distinct
  // forms.
  EXPECT_EQ(claude_id_forms("claude-"), (Forms{"claude-", "claude-"}));
  EXPECT_TRUE(claude_id_forms("claude").empty());
  EXPECT_TRUE(claude_id_forms("Claude-3-7").empty());
  EXPECT_TRUE(claude_id_forms("gpt-4-1").empty());
}

TEST(Identity, RegionPrefixesAreIndexed) {
  CatalogSnapshot catalog;
  insert_catalog_model(catalog, new_catalog_model("bedrock", "us.anthropic.claude-sonnet-4-5"));
  const std::string id = "bedrock/us.anthropic.claude-sonnet-4-5";
  for (const char* key : {"us.anthropic.claude-sonnet-4-5", "anthropic.claude-sonnet-4-5"}) {
    // Stops here on a missing key, because at() would throw.
    ASSERT_TRUE(catalog.bare_index.contains(key)) << key;
    EXPECT_EQ(catalog.bare_index.at(key), IdSet{id});
  }
  EXPECT_TRUE(catalog.qualified_index.contains("bedrock/anthropic.claude-sonnet-4-5"));
  EXPECT_EQ(catalog.bare_index.size(), 2u);  // no Claude forms: the name does not begin with "claude-"
}

TEST(Identity, GoogleIsAlsoIndexedAsGeminiAndReinsertDoesNotDuplicate) {
  CatalogSnapshot catalog;
  auto m = new_catalog_model("google", "gemma-9");
  insert_catalog_model(catalog, m);
  insert_catalog_model(catalog, m);
  EXPECT_EQ(catalog.models.size(), 1u);
  // Both provider spellings lead to the one id, which keeps "google".
  EXPECT_EQ(catalog.qualified_index.at("gemini/gemma-9"), IdSet{"google/gemma-9"});
  EXPECT_EQ(catalog.qualified_index.at("google/gemma-9"), IdSet{"google/gemma-9"});
  EXPECT_EQ(catalog.bare_index.at("gemma-9").size(), 1u);
}

TEST(Identity, DerivedIdentityCharges) {
  DerivedIdentityBudget budget;
  ASSERT_TRUE(charge_derived_identity(budget, "openai", "gpt-4o"));
  EXPECT_EQ(budget.bytes_left, 134'217'728u - 6356u);
  ASSERT_TRUE(charge_derived_identity(budget, "anthropic", "claude-sonnet-4-5"));
  EXPECT_EQ(budget.bytes_left, 134'217'728u - 6356u - 11'060u);
  EXPECT_EQ(budget.models_left, 32'766u);

  // "google" counts as "gemini": L = 6 + 8 + 1 = 15, K = 1, G = 1 -> 15 * 9 + 8 * 19 + 3078 = 3365.
  DerivedIdentityBudget g;
  ASSERT_TRUE(charge_derived_identity(g, "google", "gemini-x"));
  // A further 4,096 bytes go on top of the 3,365, so this pair costs 7,461.
  EXPECT_EQ(g.bytes_left, 134'217'728u - 3365u - 4096u);

  // One model and ample bytes: the second charge can fail only on the model count.
  DerivedIdentityBudget one{1, 1'000'000};
  ASSERT_TRUE(charge_derived_identity(one, "openai", "a"));
  auto second = charge_derived_identity(one, "openai", "b");
  ASSERT_FALSE(second);
  EXPECT_EQ(catalog_error_display(second.error()),
            "invalid catalog: catalog import exceeds derived identity limits");

  // One byte short is refused, while an exact fit passes and leaves 0.
  DerivedIdentityBudget tight{10, 6355};
  EXPECT_FALSE(charge_derived_identity(tight, "openai", "gpt-4o"));
  DerivedIdentityBudget exact{10, 6356};
  EXPECT_TRUE(charge_derived_identity(exact, "openai", "gpt-4o"));
  EXPECT_EQ(exact.bytes_left, 0u);
}

TEST(Identity, ErrorTexts) {
  EXPECT_EQ(catalog_error_display(CatalogError::invalid("catalog contains no models")),
            "invalid catalog: catalog contains no models");
  EXPECT_EQ(catalog_error_debug(CatalogError::invalid("catalog contains no models")),
            "Invalid(\"catalog contains no models\")");
  EXPECT_EQ(catalog_error_display(CatalogError::io("denied")), "catalog I/O: denied");
  EXPECT_EQ(catalog_error_display(CatalogError::toml("bad")), "catalog TOML: bad");
}

}  // namespace
}  // namespace corvane::catalog
