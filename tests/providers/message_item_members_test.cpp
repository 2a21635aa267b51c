// A message item of the Responses wire (OpenAI and xAI) holds only the members such an item takes: a Chat client's
// `name`, or a client library's `parsed`, would make the upstream refuse the whole request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/responses_input.hpp"
#include "providers/xai.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

TEST(MessageItemMembers, OnlyTheMembersAnInputMessageTakes) {
  const Json messages = Json::parse(R"([
      {"role":"user","content":"hi","name":"alice","cache_control":{"type":"ephemeral"}},
      {"role":"assistant","content":"Hello","name":"bot","parsed":null,"function_call":null,"audio":null,
       "reasoning_content":"r","annotations":[],"refusal":null},
      {"role":"assistant","content":"Done.","phase":"final_answer"},
      {"type":"message","role":"user","id":"msg_1","status":"completed","content":[{"type":"text","text":"x"}],
       "tool_calls":[1],"x-vendor":{"a":1}}])");
  const auto openai = openai_input_items(messages);
  ASSERT_TRUE(openai) << openai.error().display();
  EXPECT_EQ(*openai, Json::parse(R"([{"content":"hi","role":"user"},{"content":"Hello","role":"assistant"},
      {"content":"Done.","phase":"final_answer","role":"assistant"},
      {"content":[{"text":"x","type":"input_text"}],"id":"msg_1","role":"user","status":"completed","type":"message"}])"));

  // The xAI items keep the cache hints where they stand.
  EXPECT_EQ(xai_input_items(messages),
            Json::parse(R"([{"cache_control":{"type":"ephemeral"},"content":"hi","role":"user"},
      {"content":"Hello","role":"assistant"},
      {"content":"Done.","phase":"final_answer","role":"assistant"},
      {"content":[{"text":"x","type":"input_text"}],"id":"msg_1","role":"user","status":"completed","type":"message"}])"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
