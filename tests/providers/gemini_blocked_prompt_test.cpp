// A Gemini answer whose prompt was blocked has no candidates, only the prompt's feedback: it is a content-filtered
// answer with no output, whole and streamed; an answer without candidates for no stated reason stays a failure.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "providers/gemini_answer.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

const GeminiProvider& blocked_prompt_provider() {
  static const GeminiProvider provider("kg", "http://127.0.0.1:9/v1beta");
  return provider;
}

TEST(GeminiBlockedPrompt, IsAFilteredAnswerWithNoOutput) {
  for (const char* body : {
           R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":7,"totalTokenCount":7}})",
           R"({"candidates":[],"promptFeedback":{"blockReason":"OTHER","safetyRatings":[]}})",
       }) {
    SCOPED_TRACE(body);
    const auto whole = gemini_parse_response(blocked_prompt_provider(), "m", Json::parse(body));
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ((*whole)["choices"][0]["finish_reason"], "content_filter");
    EXPECT_EQ((*whole)["choices"][0]["message"], Json::parse(R"({"content":null,"role":"assistant"})"));

    const auto chunk = gemini_parse_stream_event(blocked_prompt_provider(), "m", body);
    ASSERT_TRUE(chunk) << chunk.error().display();
    ASSERT_TRUE(chunk->has_value());
    const Json read = Json::parse(**chunk);
    EXPECT_EQ(read["choices"], Json::parse(R"([{"delta":{},"finish_reason":"content_filter","index":0}])")) << **chunk;
  }
  // Feedback without a block reason, or a reason that is no text, tells nothing: still no candidates.
  for (const char* body : {R"({"promptFeedback":{}})", R"({"promptFeedback":{"blockReason":1}})"}) {
    SCOPED_TRACE(body);
    const auto whole = gemini_parse_response(blocked_prompt_provider(), "m", Json::parse(body));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().status, 500);
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
