/*
 * Runs a table of provider events and their chat chunks through the quick check
 * stream_chunk_passes_unchanged and then through the full reasoning pass, and holds the two
 * answers together. A yes from the check promises that the pass would return the chunk's own
 * compact text; a no promises nothing about what the pass returns. Each row also runs the pass in
 * its two forms, one given a parsed chunk and one given serialized text, and both must agree once
 * read times are blanked.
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
  // An absent result stays absent, so comparing it with a present one still fails.
  if (!text) return text;
  // Built on the first call and then reused. The match stops at the next quote, so
  // "received_at":"2026-01-01T00:00:00Z" becomes "received_at":"" and the rest of the text still
  // takes part in the comparison.
  static const std::regex moment(R"("received_at":"[^"]*")");
  return std::regex_replace(*text, moment, R"("received_at":"")");
}

struct PassCase {
  model::WireFormat wire;
  const char* name;
  const char* event;
  const char* chunk;  // null: the event is its own chunk
  // What the check must answer, not whether the pass alters the chunk: on a false row the pass may
  // change the chunk, drop it or leave it as it is.
  bool expect_unchanged;
};

constexpr model::WireFormat chat_wire = model::WireFormat::openai_chat;
constexpr model::WireFormat gemini_wire = model::WireFormat::google_generate_content;

// Event and chunk are separate constants so that a row can vary one and hold the other still.
constexpr const char* kGeminiText =
    R"({"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"}}],"usageMetadata":{"totalTokenCount":3}})";
constexpr const char* kGeminiChunk =
    R"({"choices":[{"delta":{"content":"Hel"},"finish_reason":null,"index":0}],"model":"m","object":"chat.completion.chunk"})";

// Wherever the quick check says the pass leaves a chunk alone, the pass must give the chunk's compact text.
TEST(StreamChunkPassesUnchanged, AgreesWithTheReasoningPass) {
  // On the Gemini wire both inputs count: the same chunk passes with a plain event and fails once
  // the event has a part with "thought":true. Reasoning in a later choice is tolerated there, yet
  // on the chat wire it forces the pass. A chat chunk also needs something worth sending: an empty
  // delta passes with finish_reason "stop" or beside usage, but not with a null finish_reason.
  // Reasoning keys count by their presence, so a null or an empty list is enough to answer no.
  const std::vector<PassCase> cases = {
      {gemini_wire, "gemini text", kGeminiText, kGeminiChunk, true},
      {gemini_wire, "gemini usage only", R"({"candidates":[],"usageMetadata":{}})",
       R"({"choices":[],"model":"m","object":"chat.completion.chunk","usage":{"prompt_tokens":0}})", true},
      {gemini_wire, "gemini part not a thought",
       R"({"candidates":[{"content":{"parts":[{"text":"a","thought":false}]}}]})", kGeminiChunk, true},
      {gemini_wire, "gemini second choice keeps its fields", kGeminiText,
       R"({"choices":[{"delta":{"content":"a"},"index":0},{"delta":{"reasoning":"r"},"index":1}]})", true},
      {gemini_wire, "gemini thought part",
       R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"t","thought":true}]}}]})", kGeminiChunk, false},
      {gemini_wire, "gemini first delta with flat reasoning", kGeminiText,
       R"({"choices":[{"delta":{"content":"a","reasoning_content":"r"},"index":0}]})", false},
      {gemini_wire, "gemini tool call piece in a later choice", kGeminiText,
       R"({"choices":[{"delta":{"content":"a"},"index":0},{"delta":{"tool_calls":[]},"index":1}]})", false},
      {gemini_wire, "gemini nothing to send", kGeminiText, R"({"choices":[{"delta":{},"index":0}]})", false},
      {model::WireFormat::anthropic_messages, "other wires always run the pass",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
       R"({"choices":[{"delta":{"content":"Hel"},"finish_reason":null,"index":0}]})", false},
      {chat_wire, "content", R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})", nullptr, true},
      {chat_wire, "finish", R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", nullptr, true},
      {chat_wire, "usage only", R"({"choices":[],"usage":{"prompt_tokens":3}})", nullptr, true},
      {chat_wire, "odd choice beside usage", R"({"choices":[5,{"delta":"x"}],"usage":{}})", nullptr, true},
      {chat_wire, "two plain choices",
       R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"role":"assistant"}}]})", nullptr, true},
      {chat_wire, "empty delta", R"({"choices":[{"index":0,"delta":{},"finish_reason":null}]})", nullptr, false},
      {chat_wire, "no choices", R"({"id":"c"})", nullptr, false},
      {chat_wire, "choices not an array", R"({"choices":{"delta":{"content":"a"}}})", nullptr, false},
      {chat_wire, "tool call piece",
       R"({"choices":[{"index":0,"delta":{"content":"a","tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]})",
       nullptr, false},
      {chat_wire, "reasoning content", R"({"choices":[{"index":0,"delta":{"reasoning_content":"hmm","content":"a"}}]})", nullptr,
       false},
      {chat_wire, "flat reasoning", R"({"choices":[{"index":0,"delta":{"reasoning":"hmm"}}]})", nullptr, false},
      {chat_wire, "null reasoning", R"({"choices":[{"index":0,"delta":{"reasoning":null,"content":"a"}}]})", nullptr, false},
      {chat_wire, "reasoning details",
       R"({"choices":[{"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text","text":"t"}]}}]})", nullptr,
       false},
      {chat_wire, "empty thinking blocks", R"({"choices":[{"index":0,"delta":{"thinking_blocks":[],"content":"a"}}]})", nullptr,
       false},
      {chat_wire, "redacted", R"({"choices":[{"index":0,"delta":{"redacted_reasoning_content":"x","content":"a"}}]})", nullptr,
       false},
      {chat_wire, "second choice reasons",
       R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"reasoning_content":"r"}}]})", nullptr,
       false},
      {chat_wire, "event reasons, chunk does not", R"({"choices":[{"index":0,"delta":{"reasoning_content":"r"}}]})",
       R"({"choices":[{"index":0,"delta":{"content":"a"}}]})", false},
  };
  for (const PassCase& c : cases) {
    const gateway::ReplayScope scope{"openrouter", "vendor/m", c.wire, std::nullopt, std::nullopt};
    const Json event = Json::parse(c.event);
    // On the chat wire the event is already a chat chunk, so most of those rows give one text for
    // both inputs; the last row gives two, to show that reasoning in the event alone forces the
    // pass.
    const Json chunk = c.chunk != nullptr ? Json::parse(c.chunk) : event;
    const bool unchanged = stream_chunk_passes_unchanged(c.wire, event, chunk);
    EXPECT_EQ(unchanged, c.expect_unchanged) << c.name;
    const auto passed = normalize_stream_reasoning_value(scope, event, chunk);
    // A fatal assertion ends the whole test, so rows after a failing one are not run.
    ASSERT_TRUE(passed) << c.name << " " << passed.error().display();
    if (unchanged) {
      // The result is an optional inside an expected, and the next line dereferences both, so each
      // must be known to hold a value first.
      ASSERT_TRUE(passed->has_value()) << c.name;
      // The chunk is serialized again instead of being compared with the table's literal, because
      // the parsed object orders its keys by name and the literals do not all do so.
      EXPECT_EQ(**passed, json::to_json_string(chunk)) << c.name;
    }
    // The value form gives what the text form gives.
    const auto from_text = normalize_stream_reasoning(scope, event, json::to_json_string(chunk));
    ASSERT_TRUE(from_text) << c.name;
    // The two calls read the clock separately, so any origin they stamp can differ in its moment
    // alone; blanking it keeps the comparison steady.
    EXPECT_EQ(without_moments(*from_text), without_moments(*passed)) << c.name;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
