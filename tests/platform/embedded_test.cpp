/*
 * A carried meta-schema is found by its path, while an unknown path yields no value.
 */
#include "embedded.hpp"

#include <gtest/gtest.h>

TEST(Embedded, MetaSchemasAreCarried) {
  auto draft7 = corvane::embedded_file("metaschemas/draft7.json");
  ASSERT_TRUE(draft7.has_value());
  EXPECT_NE(draft7->find("\"$schema\""), std::string_view::npos);
  EXPECT_FALSE(corvane::embedded_file("no/such/file").has_value());
}
