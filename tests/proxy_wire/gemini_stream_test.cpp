/*
 * Checks the bytes a Gemini client gets from a streamed answer, and the functions that decide
 * which parts of the final answer still have to be sent. The fixture feeds scripted inner frames
 * to a stream encoder, drains its events and joins them into one string. The helpers build the
 * expected chunks in the order the encoder keeps: text as it arrives, an opening chunk with no
 * parts, then thoughts and calls, then a chunk with the finish reason and usage. The encoder also
 * files receipts in the fixture's store, which one test reads back once the stream has ended.
 */
#include "proxy/wire/gemini_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "platform/sha256.hpp"
#include "proxy/wire/stream_encoder.hpp"
#include "receipts/receipts.hpp"
#include "test_support/temp_dir.hpp"
#include "stream_support.hpp"
#include "wire_support.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

using test::frames;
using test::ScriptedBody;

std::string gemini_event(const std::string& data) { return test::frame(data); }

// Takes the text as a JSON literal, quotes included, so a caller can pass null as well as a
// string.
std::string text_chunk(const std::string& text_json) {
  return gemini_event(R"({"candidates":[{"content":{"parts":[{"text":)" + text_json +
                      R"(}],"role":"model"},"index":0}]})");
}

// Comes after the streamed text, not before it: it belongs to the closing chunks, which wait until
// the inner stream is done.
const std::string kOpeningChunk =
    gemini_event(R"({"candidates":[{"content":{"parts":[],"role":"model"},"index":0}],"modelVersion":"gm"})");

// `tail` is spliced in between the usage object and the last brace, so a non-empty one has to
// start with a comma. The responseId is the one the fixture's `answer_id` hands out.
std::string last_chunk(const std::string& finish, const std::string& usage, const std::string& tail = "") {
  return gemini_event(R"({"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":")" + finish +
                      R"(","index":0}],"modelVersion":"gm","responseId":"msg_0123456789abcdef0123456789abcdef",)"
                      R"("usageMetadata":)" +
                      usage + tail + "}");
}

// Expected when the inner stream sent no usage event: the counts are 0, but the two cost fields
// are null.
const std::string kZeroMetadata =
    R"({"cachedContentTokenCount":0,"candidatesTokenCount":0,"cost_source":null,"cost_usd":null,)"
    R"("promptTokenCount":0,"thoughtsTokenCount":0,"totalTokenCount":0,"x-corvane-usage":{"cache_read_tokens":0,)"
    R"("cache_write_tokens":0,"output_tokens":0,"reasoning_tokens":0,"uncached_input_tokens":0}})";

class GeminiStream : public ::testing::Test {
 protected:
  // Each string in `chunks` is one piece of the inner body, so a test chooses where the stream is
  // cut. Each call builds a new encoder, but all of them use the fixture's one store.
  std::string client_bytes(std::vector<std::string> chunks) {
    StreamEncoderSettings settings;
    // Clock and answer id are pinned because the output is compared byte for byte and the id
    // appears in the last chunk.
    settings.now = [] { return std::int64_t{1700000000}; };
    settings.answer_id = [] { return std::string("msg_0123456789abcdef0123456789abcdef"); };
    auto encoder = native_stream_encoder(std::make_unique<ScriptedBody>(std::move(chunks)), NativeWire::Gemini,
                                         "gm", "scope-gs", store, rt->blocking_pool(), std::move(settings));
    std::string out;
    // An empty result ends the stream. A failure arrives as an ordinary event, so its bytes are
    // appended like the others.
    for (;;) {
      auto event = test::next_event(*rt, *encoder);
      if (!event) break;
      out += server::sse_event_bytes(*event);
    }
    return out;
  }

  // `store` is built from `dir.path()`, so `dir` has to be declared first; it is then also
  // destroyed after the store.
  test_support::TempDir dir;
  receipts::DefaultReceiptStore store = test::store_in(dir.path());
  std::unique_ptr<runtime::Runtime> rt = test::make_runtime(1, 1);
};

TEST_F(GeminiStream, TextGoesOutOnceAndTheClosingChunksFollow) {
  const std::string inner = frames({R"({"type":"content","text":"A"})", R"({"type":"content","text":"B"})",
                                    R"({"type":"usage","output_tokens":2,"total_tokens":2})",
                                    R"({"type":"done","finish_reason":"stop"})"});
  // No reasoning tokens were reported, so both output tokens count as candidates.
  const std::string usage =
      R"({"cachedContentTokenCount":0,"candidatesTokenCount":2,"cost_source":null,"cost_usd":null,)"
      R"("promptTokenCount":0,"thoughtsTokenCount":0,"totalTokenCount":2,"x-corvane-usage":{"cache_read_tokens":0,)"
      R"("cache_write_tokens":0,"output_tokens":2,"reasoning_tokens":0,"uncached_input_tokens":0}})";
  const std::string expected =
      text_chunk(R"("A")") + text_chunk(R"("B")") + kOpeningChunk + last_chunk("STOP", usage);
  EXPECT_EQ(client_bytes({inner}), expected);
  // However the inner stream is cut, the same bytes.
  for (std::size_t cut = 1; cut < inner.size(); cut += 7) {
    // Two pieces per run, split after 1, 8, 15 and so on bytes, so the encoder has to carry an
    // unfinished frame over from one piece to the next.
    EXPECT_EQ(client_bytes({inner.substr(0, cut), inner.substr(cut)}), expected) << "cut at " << cut;
  }
}

// The inner output count includes reasoning, while Gemini lists the two apart: 5 output tokens
// with 2 for reasoning give 3 candidates and 2 thoughts. The x-corvane-usage object keeps the
// unsplit 5.
TEST_F(GeminiStream, TheClosingUsageCountsThoughtsApartFromTheCandidates) {
  const std::string inner = frames({R"({"type":"content","text":"A"})",
                                    R"({"type":"usage","output_tokens":5,"reasoning_tokens":2,"total_tokens":5})",
                                    R"({"type":"done","finish_reason":"stop"})"});
  const std::string usage =
      R"({"cachedContentTokenCount":0,"candidatesTokenCount":3,"cost_source":null,"cost_usd":null,)"
      R"("promptTokenCount":0,"thoughtsTokenCount":2,"totalTokenCount":5,"x-corvane-usage":{"cache_read_tokens":0,)"
      R"("cache_write_tokens":0,"output_tokens":5,"reasoning_tokens":2,"uncached_input_tokens":0}})";
  EXPECT_EQ(client_bytes({inner}), text_chunk(R"("A")") + kOpeningChunk + last_chunk("STOP", usage));
}

// An empty text is sent as an empty string and a missing one as null; neither event is skipped.
// This also pins the finish reason "length" to MAX_TOKENS.
TEST_F(GeminiStream, EmptyAndMissingTextStillGiveAChunk) {
  EXPECT_EQ(client_bytes({frames({R"({"type":"content","text":""})", R"({"type":"content"})",
                                  R"({"type":"done","finish_reason":"length"})"})}),
            text_chunk(R"("")") + text_chunk("null") + kOpeningChunk + last_chunk("MAX_TOKENS", kZeroMetadata));
}

// A done event without a finish reason counts as STOP, and the served model it names is copied to
// the end of the last chunk.
TEST_F(GeminiStream, OnlyDoneGivesOnlyTheClosingChunks) {
  EXPECT_EQ(client_bytes({frames({R"({"type":"done","x-corvane-served-model":"g/gm"})"})}),
            kOpeningChunk + last_chunk("STOP", kZeroMetadata, R"(,"x-corvane-served-model":"g/gm")"));
}

// The inner order is A, thought, call, B, yet B goes out second: text is passed on at once, while
// thoughts and calls wait for the done event. They are then sent one part per chunk, with the
// argument string parsed into an object.
TEST_F(GeminiStream, ThoughtsAndCallsComeAfterTheTextFromTheRenderedAnswer) {
  const std::string reasoning_block =
      R"({"kind":"text","text":"hmm","signature":"c2ln","origin":{"provider":"google","model":"gm","family":null,)"
      R"("wire":"google-generate-content","received_at":"2026-01-01T00:00:00Z"}})";
  const std::string inner = frames({
      R"({"type":"content","text":"A"})",
      R"({"type":"reasoning","blocks":[)" + reasoning_block + "]}",
      R"({"type":"tool_call","id":"c1","name":"f","arguments":"{\"x\":1}",)"
      R"("thought_signature":{"data":"fsig","origin":{"wire":"google-generate-content"}}})",
      R"({"type":"content","text":"B"})",
      R"({"type":"done"})",
  });
  const std::string thought_part = R"({"text":"hmm","thought":true,"thoughtSignature":"c2ln"})";
  const std::string expected =
      text_chunk(R"("A")") + text_chunk(R"("B")") + kOpeningChunk +
      gemini_event(R"({"candidates":[{"content":{"parts":[)" + thought_part + R"(],"role":"model"},"index":0}]})") +
      gemini_event(R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{"x":1},"id":"c1","name":"f"},)"
                   R"("thoughtSignature":"fsig"}],"role":"model"},"index":0}]})") +
      last_chunk("STOP", kZeroMetadata);
  EXPECT_EQ(client_bytes({inner}), expected);

  // Both were filed before the client got them.
  auto thought = receipts::load_receipt(*store.state, "scope-gs", "block", Json::parse(thought_part));
  ASSERT_TRUE(thought && *thought);
  // The block receipt is looked up by the thought part exactly as the client saw it, and gives
  // back the whole inner block with the origin that the client's part lacks. The call receipt is
  // looked up by the call id.
  EXPECT_EQ(**thought, Json::parse(reasoning_block));
  auto call = receipts::load_receipt(*store.state, "scope-gs", "call", "c1");
  ASSERT_TRUE(call && *call);
}

// Without a done event, text that has already gone out stands and the error event follows it; no
// closing chunk is sent.
TEST_F(GeminiStream, AFailureIsOneUnnamedErrorEvent) {
  EXPECT_EQ(client_bytes({frames({R"({"type":"content","text":"A"})"})}),
            text_chunk(R"("A")") +
                gemini_event(R"({"error":{"code":500,"message":"stream ended before completion",)"
                             R"("status":"INTERNAL"}})"));
  // The bad arguments come to light before the opening chunk goes out, so the error is the only
  // event the client gets.
  EXPECT_EQ(client_bytes({frames({R"({"type":"tool_call","id":"c1","name":"f","arguments":"{"})",
                                  R"({"type":"done"})"})}),
            gemini_event(R"({"error":{"code":500,"message":"invalid tool argument JSON",)"
                         R"("status":"INTERNAL"}})"));
}

// The step edits `rendered` in place. It goes by the shape of a part, not by comparing it with the
// streamed text, so "refused" is dropped along with "AB".
TEST(GeminiStreamSteps, TheEndStepNeedsAPartsArrayAndKeepsWhatWasNotStreamed) {
  auto steps = gemini_stream_dialect();
  Json rendered = Json::parse(R"({"candidates":[{"content":{"parts":[{"text":"AB"},
      {"text":"t","thought":true,"thoughtSignature":"s"},{"text":"refused"},{"functionCall":{"name":"f"}}]}}]})");
  ASSERT_TRUE(steps->end_step(rendered));
  EXPECT_EQ(rendered["candidates"][0]["content"]["parts"],
            Json::parse(R"([{"text":"t","thought":true,"thoughtSignature":"s"},{"functionCall":{"name":"f"}}])"));
  // Whichever level is missing or of the wrong type, from the root down to the parts, the result
  // is the same error value.
  for (const char* body : {R"({"candidates":[{"content":{"parts":{}}}]})", R"({"candidates":[{"content":{}}]})",
                           R"({"candidates":[]})", R"({"candidates":{}})", R"({})", "[]"}) {
    Json shaped = Json::parse(body);
    auto trimmed = steps->end_step(shaped);
    ASSERT_FALSE(trimmed) << body;
    EXPECT_EQ(trimmed.error(), "native Gemini parts must be an array");
  }
}

// Of the nine parts two go: the text "a" and the null text. A `thought` key keeps a text part even
// when its value is false or null, and entries that are not objects or have no text stay in their
// places.
TEST(GeminiStreamSteps, DropPlainTextParts) {
  Json parts = Json::parse(R"([{"text":"a"},{"text":"b","thought":true,"thoughtSignature":"s"},
      {"functionCall":{"name":"f"}},{"text":"c","thought":false},{"text":"d","thought":null},{"text":null},
      "loose",7,{"inlineData":{}}])");
  drop_plain_text_parts(parts);
  EXPECT_EQ(parts, Json::parse(R"([{"text":"b","thought":true,"thoughtSignature":"s"},
      {"functionCall":{"name":"f"}},{"text":"c","thought":false},{"text":"d","thought":null},
      "loose",7,{"inlineData":{}}])"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
