/*
 * Pins the exact edges of replay_metadata_within_limit: a value at a limit comes back unchanged,
 * and one step beyond gives the complexity error. The first test uses the default limits, the
 * second lowers them one at a time to show that they are read from the record.
 */
#include "proxy/wire/replay_limit.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

// Gives n + 1 nodes, since the array counts as well: nulls(32767) is exactly 32768.
nlohmann::json nulls(std::size_t n) { return nlohmann::json(nlohmann::json::array_t(n, nullptr)); }

// An empty array is depth 1 and each pass wraps it once more, so nested(3) is [[[]]].
nlohmann::json nested(std::size_t depth) {
  nlohmann::json value = nlohmann::json::array();
  for (std::size_t i = 1; i < depth; ++i) value = nlohmann::json::array({std::move(value)});
  return value;
}

TEST(ReplayMetadataWithinLimit, NodesDepthAndBytesOfTheRequestLimits) {
  struct Case {
    const char* name;
    nlohmann::json value;
    bool passes;
  };
  const Case cases[] = {
      {"32768 nodes", nulls(32767), true},
      {"32769 nodes", nulls(32768), false},
      {"depth 128", nested(128), true},
      {"depth 129", nested(129), false},
      {"a text of 8 MiB less its charges", std::string(8388608 - 32, 'x'), true},
      {"a text one byte over", std::string(8388608 - 31, 'x'), false},
  };
  const receipts::ReplayReadBudget limits;  // the store's per-request limits
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = replay_metadata_within_limit(c.value, limits);
    if (c.passes) {
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(*checked, c.value);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), "request JSON exceeds complexity limit");
    }
  }
}

TEST(ReplayMetadataWithinLimit, ReadsTheLimitsRecord) {
  receipts::ReplayReadBudget limits;
  limits.max_replay_json_nodes = 3;
  EXPECT_TRUE(replay_metadata_within_limit(nulls(2), limits).has_value());
  EXPECT_FALSE(replay_metadata_within_limit(nulls(3), limits).has_value());
  limits = {};
  limits.max_replay_json_bytes = 100;
  // A lone text is charged 32 bytes beyond its length: 68 + 32 is exactly 100, and 69 makes 101.
  EXPECT_TRUE(replay_metadata_within_limit(std::string(68, 'x'), limits).has_value());
  EXPECT_FALSE(replay_metadata_within_limit(std::string(69, 'x'), limits).has_value());
  // The receipt-read words play no part here.
  limits = {};
  limits.max_replay_bytes = 0;
  limits.max_replay_receipts = 0;
  EXPECT_TRUE(replay_metadata_within_limit(nulls(10), limits).has_value());
}

}  // namespace
}  // namespace corvane::proxy::wire
