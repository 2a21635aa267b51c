// A folded answer keeps the sequence its stream's closing chunk says it stopped on, and a pause of its turn, beside
// the finish reason.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "streaming/fold.hpp"

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

TEST(FoldStopSequence, TheClosingChunksSequenceIsKept) {
  ChunkFold fold;
  ASSERT_TRUE(fold.merge(R"({"choices":[{"delta":{"content":"Part"},"finish_reason":null,"index":0}]})"));
  ASSERT_TRUE(fold.merge(R"({"choices":[{"delta":{},"finish_reason":"stop","index":0,"stop_sequence":"END"}]})"));
  // A chunk of another choice that names none, or names no text, adds none.
  ASSERT_TRUE(fold.merge(R"({"choices":[{"delta":{},"finish_reason":"stop","index":1,"stop_sequence":null}]})"));
  const nlohmann::json answer = fold.finish();
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop") << answer;
  EXPECT_EQ(answer["choices"][0]["stop_sequence"], "END") << answer;
  EXPECT_FALSE(answer["choices"][1].contains("stop_sequence")) << answer;
}

TEST(FoldStopSequence, APausedTurnIsKept) {
  ChunkFold fold;
  ASSERT_TRUE(fold.merge(R"({"choices":[{"delta":{"content":"Part"},"finish_reason":null,"index":0}]})"));
  ASSERT_TRUE(fold.merge(R"({"choices":[{"delta":{},"finish_reason":"stop","index":0,"pause_turn":true}]})"));
  ASSERT_TRUE(fold.merge(R"({"choices":[{"delta":{},"finish_reason":"stop","index":1,"pause_turn":false}]})"));
  const nlohmann::json answer = fold.finish();
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop") << answer;
  EXPECT_EQ(answer["choices"][0]["pause_turn"], true) << answer;
  EXPECT_FALSE(answer["choices"][1].contains("pause_turn")) << answer;
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::streaming
