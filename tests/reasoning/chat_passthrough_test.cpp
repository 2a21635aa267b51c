/*
 * Holds a quick check on chat stream chunks to the full reasoning pass it stands in for. Each case
 * goes through the check and then the pass; where the check says the chunk is unchanged, the pass
 * must return exactly the chunk's compact text. Every case also runs through the text form of the
 * pass, which must agree with the value form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "reasoning/stream_normalize.hpp"

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Each event's origin carries the moment it was read: equal texts apart from that moment.
std::optional<std::string> without_moments(const std::optional<std::string>& text) {
  // An absent text stays absent, so comparing two results also compares whether each gave a chunk
  // at all.
  if (!text) return text;
  // Static, so the pattern is compiled once and not for each call.
  static const std::regex moment(R"("received_at":"[^"]*")");
  return std::regex_replace(*text, moment, R"("received_at":"")");
}

// The expected flag is the quick check's answer. False means only that the full pass has to run;
// the test does not then require the text to differ.
struct PassCase {
  const char* name;
  const char* event;
  const char* chunk;  // null: the event is its own chunk
  bool expect_unchanged;
};

// Wherever the quick check says the pass leaves a chat chunk alone, the pass must give the chunk's compact text.
TEST(ChatChunkPassesUnchanged, AgreesWithTheReasoningPass) {
  // A reasoning member counts by being present, even when it is null or an empty list, and one
  // such choice among several is enough. The last case shows that the event is looked at as well
  // as the chunk. An empty delta passes beside a finish reason but not without one.
  const std::vector<PassCase> cases = {
      {"content", R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})", nullptr, true},
      {"finish", R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", nullptr, true},
      {"usage only", R"({"choices":[],"usage":{"prompt_tokens":3}})", nullptr, true},
      {"odd choice beside usage", R"({"choices":[5,{"delta":"x"}],"usage":{}})", nullptr, true},
      {"two plain choices",
       R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"role":"assistant"}}]})", nullptr, true},
      {"empty delta", R"({"choices":[{"index":0,"delta":{},"finish_reason":null}]})", nullptr, false},
      {"no choices", R"({"id":"c"})", nullptr, false},
      {"choices not an array", R"({"choices":{"delta":{"content":"a"}}})", nullptr, false},
      {"tool call piece",
       R"({"choices":[{"index":0,"delta":{"content":"a","tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]})",
       nullptr, false},
      {"reasoning content", R"({"choices":[{"index":0,"delta":{"reasoning_content":"hmm","content":"a"}}]})", nullptr,
       false},
      {"flat reasoning", R"({"choices":[{"index":0,"delta":{"reasoning":"hmm"}}]})", nullptr, false},
      {"null reasoning", R"({"choices":[{"index":0,"delta":{"reasoning":null,"content":"a"}}]})", nullptr, false},
      {"reasoning details",
       R"({"choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text","text":"t"}]}}]})", nullptr,
       false},
      {"empty thinking blocks", R"({"choices":[{"index":0,"delta":{"thinking_blocks":[],"content":"a"}}]})", nullptr,
       false},
      {"redacted", R"({"choices":[{"index":0,"delta":{"redacted_reasoning_content":"x","content":"a"}}]})", nullptr,
       false},
      {"second choice reasons",
       R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"reasoning_content":"r"}}]})", nullptr,
       false},
      {"event reasons, chunk does not", R"({"choices":[{"index":0,"delta":{"reasoning_content":"r"}}]})",
       R"({"choices":[{"index":0,"delta":{"content":"a"}}]})", false},
  };
  const gateway::ReplayScope scope{"openrouter", "vendor/m", model::WireFormat::openai_chat, std::nullopt,
                                   std::nullopt};
  for (const PassCase& c : cases) {
    const Json event = Json::parse(c.event);
    const Json chunk = c.chunk != nullptr ? Json::parse(c.chunk) : event;
    const bool unchanged = chat_chunk_passes_unchanged(event, chunk);
    EXPECT_EQ(unchanged, c.expect_unchanged) << c.name;
    // The result has two layers: an error, or an optional text that may be empty. That is why the
    // checks below unwrap it twice.
    const auto passed = normalize_stream_reasoning_value(scope, event, chunk);
    ASSERT_TRUE(passed) << c.name << " " << passed.error().display();
    if (unchanged) {
      // An unchanged chunk must come back as text; an empty optional would mean the pass gave no
      // chunk where the check promised one.
      ASSERT_TRUE(passed->has_value()) << c.name;
      EXPECT_EQ(**passed, json::to_json_string(chunk)) << c.name;
    }
    // The value form gives what the text form gives.
    const auto from_text = normalize_stream_reasoning(scope, event, json::to_json_string(chunk));
    ASSERT_TRUE(from_text) << c.name;
    // The two calls read the clock separately, so the moments are blanked on both sides before
    // comparing.
    EXPECT_EQ(without_moments(*from_text), without_moments(*passed)) << c.name;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
