#include "providers/answer_passes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// A chat answer without calls takes a shorter way through the passes; it must give what the general way gives
// with the answer as its own upstream.
TEST(FinishChatAnswer, AnswerWithoutCallsGivesWhatTheGeneralPassesGive) {
  const std::vector<const char*> answers = {
      R"({"id":"a","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"The quick brown fox."},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"length"}]})",
      R"({"choices":[{"message":{"role":"assistant","content":null,"refusal":"no"},"finish_reason":"stop"}]})",
      R"({"choices":[{"message":{"role":"assistant","content":"caf\u00e9 \"q\" \\ \n 日本"},"finish_reason":"stop"},{"message":{"role":"assistant","content":"two"},"finish_reason":"stop"}]})",
      R"({"choices":[{"message":{"role":"assistant","content":"x","extra":{"a":[1,2]}},"finish_reason":"stop","logprobs":null}],"system_fingerprint":"fp"})",
      R"({"choices":[{"message":{"role":"assistant","content":"x"}}],"usage":{"prompt_tokens":1,"prompt_tokens_details":{"cached_tokens":1}}})",
      R"({"choices":[{"finish_reason":"stop"}]})",
      R"({"choices":[7]})",
  };
  const gateway::ReplayScope scope = gateway::replay_scope("vllm", "m", model::WireFormat::openai_chat);
  for (const char* text : answers) {
    const Json answer = Json::parse(text);
    auto general = finish_canonical_answer(scope, answer, answer);
    auto shorter = finish_chat_answer(scope, answer);
    ASSERT_EQ(general.has_value(), shorter.has_value()) << text;
    if (general) {
      EXPECT_EQ(corvane::json::to_json_string(*shorter), corvane::json::to_json_string(*general)) << text;
    } else {
      EXPECT_EQ(shorter.error(), general.error()) << text;
    }
  }
}

// Calls still get their wire identity on the shorter way.
TEST(FinishChatAnswer, CallsAreStillProjected) {
  const Json answer = Json::parse(
      R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})");
  const gateway::ReplayScope scope = gateway::replay_scope("vllm", "m", model::WireFormat::openai_chat);
  auto finished = finish_chat_answer(scope, answer);
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["choices"][0]["finish_reason"], "tool_calls");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
