/*
 * Ties the numeric values of the ModelFamily enum to the order of its name table and checks the
 * lookup in both directions.
 */
#include "model/model_family.hpp"

#include <gtest/gtest.h>

namespace corvane::model {
namespace CORVANE_UNITY_ID {

TEST(ModelFamily, NamesRoundTripInDeclaredOrder) {
  EXPECT_EQ(model_family_name(ModelFamily::claude), "claude");
  EXPECT_EQ(model_family_name(ModelFamily::llama), "llama");
  EXPECT_EQ(static_cast<int>(ModelFamily::llama), 6);
  EXPECT_EQ(model_family_name(ModelFamily::doubao), "doubao");
  // Reordering the enum or the table alone breaks this index check.
  for (std::size_t i = 0; i < kModelFamilyCount; ++i) {
    auto family = model_family_from_name(kModelFamilyNames[i]);
    ASSERT_TRUE(family);
    EXPECT_EQ(static_cast<std::size_t>(*family), i);
  }
  // Lookup needs the exact name: another case, a longer name or an empty one yields no family.
  EXPECT_FALSE(model_family_from_name("Llama"));
  EXPECT_FALSE(model_family_from_name("mistral-large"));
  EXPECT_FALSE(model_family_from_name(""));
}

}  // namespace
}  // namespace corvane::model
