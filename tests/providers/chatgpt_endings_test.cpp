// How a ChatGPT-backend answer cut short ends, whole and as its stream's closing chunk: the reason the answer gives
// for the cut (its content filter, its token limit) picks the finish reason.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "providers/chatgpt/streaming.hpp"

namespace corvane::providers::chatgpt {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

TEST(ChatgptEndings, AnAnswerCutShortEndsForTheReasonItGives) {
  struct Row {
    const char* details;  // the answer's incomplete_details
    const char* finish;
  };
  for (const Row& row : {Row{R"({"reason":"content_filter"})", "content_filter"},
                         Row{R"({"reason":"max_output_tokens"})", "length"}, Row{"null", "length"}}) {
    SCOPED_TRACE(row.details);
    const std::string answer = R"({"id":"r1","status":"incomplete","incomplete_details":)" + std::string(row.details) +
                               R"(,"output":[{"type":"message","content":[{"type":"output_text","text":"Part"}]}]})";
    const auto whole = chatgpt_response_to_completion("gpt-6-sol", Json::parse(answer));
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ((*whole)["choices"][0]["finish_reason"], row.finish);

    const auto chunk = chatgpt_event_to_chunk("gpt-6-sol", R"({"type":"response.incomplete","response":)" + answer + "}");
    ASSERT_TRUE(chunk) << chunk.error().display();
    ASSERT_TRUE(chunk->has_value());
    EXPECT_EQ(Json::parse(**chunk)["choices"][0]["finish_reason"], row.finish) << **chunk;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers::chatgpt
