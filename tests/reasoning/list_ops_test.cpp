#include "reasoning/list_ops.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace corvane::reasoning {
namespace {

using nlohmann::json;

TEST(DropEmptyAssistantMessages, OnlyAssistantTurnsWithNothingLeftGo) {
  struct Case {
    const char* name;
    json message;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"null content", json{{"role", "assistant"}, {"content", nullptr}}, false},
      {"no content", json{{"role", "assistant"}}, false},
      {"empty tool_calls", json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}}, true},
      {"empty reasoning", json{{"role", "assistant"}, {"reasoning", json::array()}}, true},
      {"empty text", json{{"role", "assistant"}, {"content", ""}}, true},
      {"reasoning not an array", json{{"role", "assistant"}, {"reasoning", "r"}, {"tool_calls", json::object()}}, false},
      {"user without content", json{{"role", "user"}}, true},
      {"role in capitals", json{{"role", "Assistant"}}, true},
      {"not an object", json("assistant"), true},
  };
  for (const auto& c : cases) {
    json messages = json::array({json{{"role", "user"}, {"content", "before"}}, c.message,
                                 json{{"role", "user"}, {"content", "after"}}});
    drop_empty_assistant_messages(messages);
    ASSERT_EQ(messages.size(), c.kept ? 3u : 2u) << c.name;
    EXPECT_EQ(messages.front()["content"], "before") << c.name;
    EXPECT_EQ(messages.back()["content"], "after") << c.name;
  }
  json not_a_list = json::object();
  drop_empty_assistant_messages(not_a_list);
  EXPECT_EQ(not_a_list, json::object());
}

TEST(PushIncompatibleTarget, OneEntryPerBlockLost) {
  json reasons = json::array({"unissued_or_expired"});
  push_incompatible_target(reasons, 3, 1);
  EXPECT_EQ(corvane::json::to_json_string(reasons),
            R"(["unissued_or_expired","incompatible_target","incompatible_target"])");
  push_incompatible_target(reasons, 0, 0);
  push_incompatible_target(reasons, 1, 2);
  EXPECT_EQ(reasons.size(), 3u);
}

}  // namespace
}  // namespace corvane::reasoning
