/*
 * Feeds Responses-style event texts through the stream translation under a chatgpt scope and
 * checks the chat chunks that come out. One test calls the parser row directly with the scope; the
 * others pass events one by one to a StreamState, which remembers that the stream has ended, so
 * the order of calls within a test matters. A result has two layers: success or error, and within
 * a success either chunk text or nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/translate/stream_parsers.hpp"
#include "dispatch/translate/stream_translate.hpp"

namespace corvane::dispatch::translate {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Json = nlohmann::json;

gateway::ReplayScope chatgpt_scope() {
  return gateway::replay_scope("chatgpt", "gpt-6-sol", model::WireFormat::openai_responses);
}

streaming::StreamState chatgpt_state() {
  auto made = streaming::stream_state_new(chatgpt_scope(), gateway::RetentionLimits{});
  EXPECT_TRUE(made);
  return std::move(*made);
}

// A success without chunk text gives a null value and no failure here, so a caller that expects a
// chunk must check its members.
Json chunk_of(const streaming::TranslationStep& step) {
  EXPECT_TRUE(step) << step.error().display();
  if (!step || !*step) return Json();
  return Json::parse(**step);
}

TEST(ChatgptStreamRow, ReasoningCarriesTheStreamScope) {
  const std::string event =
      R"({"type":"response.reasoning_summary_text.delta","delta":"why","item_id":"rs_1","output_index":0})";
  const auto step = builtin_stream_parser(ParserRow::responses_chatgpt)(chatgpt_scope(), Json::parse(event), event);
  const Json chunk = chunk_of(step);
  EXPECT_EQ(chunk["model"], "chatgpt/gpt-6-sol");
  // The origin keeps provider and model apart, while the chunk's own model joins them with a
  // slash.
  const Json& origin = chunk["choices"][0]["delta"]["reasoning"][0]["origin"];
  EXPECT_EQ(origin["provider"], "chatgpt");
  EXPECT_EQ(origin["model"], "gpt-6-sol");
}

TEST(ChatgptStreamRow, TextThenTheClosingChunk) {
  streaming::StreamState state = chatgpt_state();
  const Json text = chunk_of(translate_stream_event(state, R"({"type":"response.output_text.delta","delta":"Hi"})"));
  EXPECT_EQ(text["model"], "chatgpt/gpt-6-sol");
  EXPECT_EQ(text["choices"][0]["delta"]["content"], "Hi");

  const Json closing = chunk_of(translate_stream_event(
      state,
      R"({"type":"response.completed","response":{"id":"r1","status":"completed","output":[],"usage":{"input_tokens":2,"output_tokens":1,"total_tokens":3}}})"));
  EXPECT_EQ(closing["id"], "r1");
  EXPECT_EQ(closing["model"], "chatgpt/gpt-6-sol");
  EXPECT_EQ(closing["choices"][0]["finish_reason"], "stop");
  // The closing delta is an empty object, since "Hi" has already gone out and is not sent again.
  EXPECT_EQ(closing["choices"][0]["delta"], Json::object());
  EXPECT_EQ(closing["usage"]["total_tokens"], 3);
}

TEST(ChatgptStreamRow, FramesAfterTheTerminalEventAreIgnored) {
  streaming::StreamState state = chatgpt_state();
  chunk_of(translate_stream_event(state, R"({"type":"response.output_text.delta","delta":"Hi"})"));
  const Json closing = chunk_of(translate_stream_event(
      state, R"({"type":"response.completed","response":{"id":"r1","status":"completed","output":[]}})"));
  EXPECT_EQ(closing["choices"][0]["finish_reason"], "stop");
  // After the terminal event, an error, a second terminal event and even text that does not parse
  // must give a success with no chunk.
  for (const char* late : {R"({"type":"response.output_text.delta","delta":"more"})", R"({"type":"error"})",
                           R"({"type":"response.completed","response":{"status":"failed"}})", "{not json"}) {
    const auto step = translate_stream_event(state, late);
    ASSERT_TRUE(step) << late << ": " << step.error().display();
    EXPECT_FALSE(*step) << late;
  }
  const auto done = translate_stream_event(state, "[DONE]");
  EXPECT_TRUE(done) << done.error().display();
}

TEST(ChatgptStreamRow, AnInvalidTerminalResponseEndsTheStream) {
  streaming::StreamState state = chatgpt_state();
  // The event type says completed but the response says incomplete; this mismatch is an error and
  // also ends the stream.
  const auto step = translate_stream_event(
      state, R"({"type":"response.completed","response":{"status":"incomplete","output":[]}})");
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), GatewayError::stream("ChatGPT: invalid terminal response"));
  EXPECT_TRUE(state.ended);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch::translate
