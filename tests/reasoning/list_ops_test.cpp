/*
 * Tests three in-place edits of JSON lists: dropping assistant turns that say nothing, recording
 * one reason per lost block, and moving instruction texts out of the messages. Each test also
 * checks that unrelated entries keep their place.
 */
#include "reasoning/list_ops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

TEST(DropEmptyAssistantMessages, OnlyAssistantTurnsWithNothingLeft) {
  struct Case {
    const char* message;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"({"role":"assistant","content":null})", false},
      {R"({"role":"assistant"})", false},
      {R"({"role":"assistant","content":null,"reasoning":{},"tool_calls":null})", false},
      {R"({"role":"assistant","content":null,"tool_calls":[]})", false},
      {R"({"role":"assistant","content":null,"reasoning":[]})", false},
      {R"({"role":"assistant","content":""})", false},
      {R"({"role":"assistant","content":"","tool_calls":[{"id":"c"}]})", true},
      {R"({"role":"Assistant","content":null})", true},
      {R"({"role":"user","content":null})", true},
      {R"("text")", true},
  };
  // The case sits between two ordinary messages, so a removal that hits a neighbour or changes the
  // order shows up. Null, missing and empty content are alike, and reasoning does not save a turn,
  // but one tool call does. Roles match by exact case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Json messages = Json::array({Json{{"role", "user"}, {"content", "a"}}, Json::parse(c.message),
                                 Json{{"role", "tool"}, {"content", "b"}}});
    const Json before = messages;
    drop_empty_assistant_messages(messages);
    if (c.kept) {
      EXPECT_EQ(messages, before);
    } else {
      EXPECT_EQ(messages, Json::array({before[0], before[2]}));
    }
  }
}

TEST(PushIncompatibleTarget, OneReasonPerLostBlock) {
  Json reasons = Json::array({"other"});
  // The number added is the first count less the second: 3 and 1 give two entries after the
  // existing one.
  push_incompatible_target(reasons, 3, 1);
  EXPECT_EQ(reasons, Json::parse(R"(["other","incompatible_target","incompatible_target"])"));
  push_incompatible_target(reasons, 0, 0);
  // A second count above the first adds nothing, so the difference must not wrap around; the size
  // stays at 3.
  push_incompatible_target(reasons, 1, 2);
  EXPECT_EQ(reasons.size(), 3u);
}

TEST(TakeSystemInstructions, TextsInOrderAndOtherMessagesKept) {
  const Json messages = Json::parse(R"([
    {"role":"system","content":[{"type":"text","text":"A"},{"type":"image_url","image_url":{"url":"u"}}]},
    {"role":"user","content":"hi"},
    {"role":"developer","content":"B"},
    {"role":"System","content":"not an instruction"},
    {"role":"system","content":{"text":"C"}},
    {"role":7,"content":"D"}])");
  const Json remaining = Json::parse(R"([{"role":"user","content":"hi"},{"role":"System","content":"not an instruction"},
    {"role":7,"content":"D"}])");

  Json all = messages;
  // New texts are appended after what the caller already has. The image part yields no text, and
  // the system message whose content is an object is removed without yielding one.
  std::vector<std::string> texts = {"earlier"};
  take_system_instructions(all, texts);
  EXPECT_EQ(all, remaining);
  EXPECT_EQ(texts, (std::vector<std::string>{"earlier", "A", "B"}));
}

}  // namespace
}  // namespace corvane::reasoning
