#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalog/snapshot_memo.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

TEST(SnapshotMemo, KeepsTheLastAnswersPerSnapshotAndKey) {
  auto one = std::make_shared<const CatalogSnapshot>();
  auto two = std::make_shared<const CatalogSnapshot>();
  SnapshotMemo<int, 2> memo;
  EXPECT_EQ(memo.find(one, "p", "m"), nullptr);
  EXPECT_EQ(memo.keep(one, "p", "m", 1), 1);
  ASSERT_NE(memo.find(one, "p", "m"), nullptr);
  EXPECT_EQ(*memo.find(one, "p", "m"), 1);
  // Another snapshot, or a key that differs in either part, is another question.
  EXPECT_EQ(memo.find(two, "p", "m"), nullptr);
  EXPECT_EQ(memo.find(one, "p", "m2"), nullptr);
  EXPECT_EQ(memo.find(one, "pm", ""), nullptr);
  memo.keep(two, "p", "m", 2);
  EXPECT_EQ(*memo.find(one, "p", "m"), 1);
  EXPECT_EQ(*memo.find(two, "p", "m"), 2);
  // A third answer takes the oldest one's place, and the memo lets go of that snapshot.
  std::weak_ptr<const CatalogSnapshot> first = one;
  memo.keep(two, "q", "", 3);
  EXPECT_EQ(memo.find(one, "p", "m"), nullptr);
  one.reset();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(*memo.find(two, "q"), 3);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::catalog
