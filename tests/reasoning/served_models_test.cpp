/*
 * Passes answers through set_served_model and compares the whole document afterwards, so one
 * added, changed or lost member fails.
 */
#include "reasoning/served_models.hpp"

#include <gtest/gtest.h>

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

TEST(SetServedModel, AnAnswerWhoseServingModelIsUnknownIsLeftAsItIs) {
  const Json answer = Json::parse(
      R"({"choices":[{"message":{"reasoning":[{"kind":"text","text":"t","signature":"c2ln","origin":{"wire":"anthropic-messages","family":"claude"}}]}}]})");
  Json stamped = answer;
  set_served_model(stamped, "claude-x");
  EXPECT_EQ(stamped, answer);
  // An object without choices must come back empty, not with members created while searching it.
  Json bare = Json::object();
  set_served_model(bare, "claude-x");
  EXPECT_EQ(bare, Json::object());
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
