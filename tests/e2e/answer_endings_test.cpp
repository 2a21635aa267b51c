// How an answer ended, told to every client format in its own words, whole and streamed, through the built binary
// in front of one mock on 127.0.0.1 that plays every provider wire: a content filter from each upstream wire (a
// Responses answer cut by its filter, a Gemini SAFETY finish, a Chat content_filter finish, an Anthropic refusal, a
// blocked Gemini prompt, Gemini's other filters), an Anthropic stop on a stop sequence or a paused turn, and an
// Anthropic answer cut off by its context window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/client_formats.hpp"
#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::event_data_of;
using corvane::test_support::FormatCase;
using corvane::test_support::http_event_stream;
using corvane::test_support::http_json_answer;
using corvane::test_support::named_event;
using Json = nlohmann::json;

// What each client format says of an ending; for Responses "status/reason", for Messages "stop_reason/sequence".
struct Told {
  std::string chat;
  std::string responses;
  std::string messages;
  std::string gemini;
};

const Told kFiltered{"content_filter", "incomplete/content_filter", "refusal/null", "SAFETY"};
const Told kStopSequence{"stop", "completed/null", "stop_sequence/END", "STOP"};
const Told kLength{"length", "incomplete/max_output_tokens", "max_tokens/null", "MAX_TOKENS"};
const Told kStopped{"stop", "completed/null", "end_turn/null", "STOP"};
// A turn paused for a long server tool ended and may be continued: only the Messages format has a word for it.
const Told kPaused{"stop", "completed/null", "pause_turn/null", "STOP"};
// An answer cut off because the context window filled is cut off as by its token limit; Messages names why.
const Told kContextFull{"length", "incomplete/max_output_tokens", "model_context_window_exceeded/null", "MAX_TOKENS"};

std::string told_by(const Told& told, const std::string& format) {
  if (format == "chat completions") return told.chat;
  if (format == "responses") return told.responses;
  if (format == "messages") return told.messages;
  return told.gemini;
}

std::string text_or_null(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The ending a whole answer in `format` tells.
std::string whole_ending(const std::string& format, const Json& body) {
  if (format == "chat completions") return text_or_null(body.value("/choices/0/finish_reason"_json_pointer, Json()));
  if (format == "responses") {
    return text_or_null(body.value("status", Json())) + "/" +
           text_or_null(body.value("/incomplete_details/reason"_json_pointer, Json()));
  }
  if (format == "messages") {
    return text_or_null(body.value("stop_reason", Json())) + "/" + text_or_null(body.value("stop_sequence", Json()));
  }
  return text_or_null(body.value("/candidates/0/finishReason"_json_pointer, Json()));
}

// Every ending a stream in `format` tells, in order; a Responses terminal event's type must match its status.
std::vector<std::string> streamed_endings(const std::string& format, const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    if (!e.is_object()) continue;
    const std::string type = e.value("type", "");
    if (format == "chat completions") {
      const Json reason = e.value("/choices/0/finish_reason"_json_pointer, Json());
      if (reason.is_string()) out.push_back(reason);
    } else if (format == "responses") {
      if (type != "response.completed" && type != "response.incomplete" && type != "response.failed") continue;
      const Json& response = e["response"];
      const std::string status = text_or_null(response.value("status", Json()));
      if (type != "response." + status) out.push_back(type + " with status " + status);
      out.push_back(whole_ending(format, response));
    } else if (format == "messages") {
      if (type == "message_delta") out.push_back(whole_ending(format, e.value("delta", Json::object())));
    } else {
      const Json reason = e.value("/candidates/0/finishReason"_json_pointer, Json());
      if (reason.is_string()) out.push_back(reason);
    }
  }
  return out;
}

// One upstream answer, whole and streamed, and the ending every client must be told.
struct EndingCase {
  std::string name;
  std::string model;
  std::string whole;
  std::string streamed;
  Told told;
  std::string text;  // a text every client must be shown with the ending, whole and streamed, when not empty
};

Json responses_answer(const std::string& status, const Json& incomplete, const Json& output) {
  return {{"id", "resp_up"}, {"object", "response"}, {"created_at", 1}, {"model", "m"}, {"status", status},
          {"incomplete_details", incomplete}, {"output", output}, {"error", nullptr},
          {"usage", {{"input_tokens", 7}, {"output_tokens", 3}, {"total_tokens", 10}}}};
}

// A Responses answer cut short for `reason`, whole and streamed, with the text "Part".
EndingCase responses_cut(const std::string& model, const std::string& reason, const Told& told) {
  const Json incomplete = {{"reason", reason}};
  const Json part = {{"type", "output_text"}, {"text", "Part"}, {"annotations", Json::array()}};
  const Json item = {{"id", "msg_up"}, {"type", "message"}, {"role", "assistant"}, {"status", "incomplete"},
                     {"content", Json::array({part})}};
  Json open_item = item;
  open_item["content"] = Json::array();
  open_item["status"] = "in_progress";
  const std::string streamed = http_event_stream({
      named_event("response.created", {{"response", responses_answer("in_progress", nullptr, Json::array())}}),
      named_event("response.output_item.added", {{"output_index", 0}, {"item", open_item}}),
      named_event("response.output_text.delta",
                  {{"output_index", 0}, {"item_id", "msg_up"}, {"content_index", 0}, {"delta", "Part"}}),
      named_event("response.output_item.done", {{"output_index", 0}, {"item", item}}),
      named_event("response.incomplete",
                  {{"response", responses_answer("incomplete", incomplete, Json::array({item}))}}),
  });
  return {model + " incomplete for " + reason, model,
          http_json_answer(responses_answer("incomplete", incomplete, Json::array({item})).dump()), streamed, told,
          ""};
}

EndingCase gemini_finish(const std::string& reason, const Told& told) {
  const Json usage = {{"promptTokenCount", 7}, {"candidatesTokenCount", 3}, {"totalTokenCount", 10}};
  const Json text = {{"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", "Part"}}}}}}}}}};
  // The filter's finish comes with no content, as a filtered candidate does.
  const Json end = {{"candidates", {{{"finishReason", reason}, {"index", 0}}}}, {"usageMetadata", usage}};
  Json whole = end;
  whole["candidates"][0]["content"] = text["candidates"][0]["content"];
  return {"gemini " + reason, "gemini/gemini-3.8-flash", http_json_answer(whole.dump()),
          http_event_stream({text.dump(), end.dump()}), told, ""};
}

// A stream whose first chunk carries the text with a null finish reason (no reason), then the end.
EndingCase gemini_null_then_stop() {
  const Json usage = {{"promptTokenCount", 7}, {"candidatesTokenCount", 3}, {"totalTokenCount", 10}};
  const Json content = {{"role", "model"}, {"parts", {{{"text", "Part"}}}}};
  const Json text = {{"candidates", {{{"content", content}, {"finishReason", nullptr}, {"index", 0}}}}};
  const Json end = {{"candidates", {{{"finishReason", "STOP"}, {"index", 0}}}}, {"usageMetadata", usage}};
  const Json whole = {{"candidates", {{{"content", content}, {"finishReason", "STOP"}, {"index", 0}}}},
                      {"usageMetadata", usage}};
  return {"gemini null then STOP", "gemini/gemini-3.8-flash", http_json_answer(whole.dump()),
          http_event_stream({text.dump(), end.dump()}), kStopped, "Part"};
}

EndingCase gemini_blocked_prompt() {
  const Json blocked = {{"promptFeedback", {{"blockReason", "PROHIBITED_CONTENT"}}},
                        {"usageMetadata", {{"promptTokenCount", 7}, {"totalTokenCount", 7}}},
                        {"modelVersion", "gemini-3.8-flash"}};
  return {"gemini blocked prompt", "gemini/gemini-3.8-flash", http_json_answer(blocked.dump()),
          http_event_stream({blocked.dump()}), kFiltered, ""};
}

EndingCase chat_content_filter() {
  const Json usage = {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}};
  const Json whole = {{"id", "up_1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "m"},
                      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Part"}}},
                                    {"finish_reason", "content_filter"}}}},
                      {"usage", usage}};
  std::vector<std::string> chunks;
  for (Json chunk : {Json{{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "Part"}}},
                                        {"finish_reason", nullptr}}}}},
                     Json{{"choices",
                           {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "content_filter"}}}}},
                     Json{{"choices", Json::array()}, {"usage", usage}}}) {
    chunk["id"] = "up_1";
    chunk["object"] = "chat.completion.chunk";
    chunk["created"] = 1;
    chunk["model"] = "m";
    chunks.push_back(chunk.dump());
  }
  chunks.emplace_back("[DONE]");
  return {"chat content_filter", "sglang/m", http_json_answer(whole.dump()), http_event_stream(chunks), kFiltered,
          ""};
}

// An Anthropic answer with the text "Part" that stops for `stop_reason` on `sequence` (null for none), after a
// signed thinking block when `thinking` (the answer then takes each client format's general rendering).
EndingCase anthropic_stop(const std::string& stop_reason, const Json& sequence, const Told& told,
                          bool thinking = false) {
  Json content = Json::array({{{"type", "text"}, {"text", "Part"}}});
  if (thinking) {
    content.insert(content.begin(), Json{{"type", "thinking"}, {"thinking", "Hmm"}, {"signature", "sig-1"}});
  }
  const Json whole = {{"id", "msg_up"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-x"},
                      {"content", content}, {"stop_reason", stop_reason},
                      {"stop_sequence", sequence}, {"usage", {{"input_tokens", 7}, {"output_tokens", 3}}}};
  Json open = whole;
  open["content"] = Json::array();
  open["stop_reason"] = nullptr;
  open["stop_sequence"] = nullptr;
  open["usage"] = {{"input_tokens", 7}, {"output_tokens", 1}};
  std::vector<std::string> events = {named_event("message_start", {{"message", open}})};
  const int text_index = thinking ? 1 : 0;
  if (thinking) {
    const Json opened = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
    events.push_back(named_event("content_block_start", {{"index", 0}, {"content_block", opened}}));
    events.push_back(named_event("content_block_delta",
                                 {{"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "Hmm"}}}}));
    events.push_back(named_event("content_block_delta",
                                 {{"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "sig-1"}}}}));
    events.push_back(named_event("content_block_stop", {{"index", 0}}));
  }
  events.push_back(
      named_event("content_block_start", {{"index", text_index}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
  events.push_back(named_event("content_block_delta",
                               {{"index", text_index}, {"delta", {{"type", "text_delta"}, {"text", "Part"}}}}));
  events.push_back(named_event("content_block_stop", {{"index", text_index}}));
  events.push_back(named_event("message_delta", {{"delta", {{"stop_reason", stop_reason}, {"stop_sequence", sequence}}},
                                                 {"usage", {{"output_tokens", 3}}}}));
  events.push_back(named_event("message_stop", Json::object()));
  return {"anthropic " + stop_reason + (thinking ? " after thinking" : ""), "anthropic/claude-sonnet-4-5",
          http_json_answer(whole.dump()), http_event_stream(events), told, "Part"};
}

class AnswerEndingsBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    start({"OPENAI_API_KEY=sk-test", "CORVANE_OPENAI_BASE_URL=" + upstream_url("/v1"), "XAI_API_KEY=x-test",
           "CORVANE_XAI_BASE_URL=" + upstream_url("/xai"), "SGLANG_BASE_URL=" + upstream_url("/sglang"),
           "ANTHROPIC_API_KEY=a-test", "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/anthropic"),
           "GEMINI_API_KEY=g-test", "CORVANE_GEMINI_BASE_URL=" + upstream_url("/v1beta"), "CORVANE_MAX_RETRIES=0"});
  }

  // Each client format, whole and streamed, gets the case's ending with a 200 and no error event.
  void check(const EndingCase& c) {
    SCOPED_TRACE(c.name);
    for (const FormatCase& format : corvane::test_support::format_cases(c.model)) {
      SCOPED_TRACE(format.name);
      const std::string want = told_by(c.told, format.name);
      script({c.whole});
      const auto whole = post(format.whole_path, format.body);
      ASSERT_TRUE(whole.has_value());
      EXPECT_EQ(whole->status, 200) << whole->body;
      EXPECT_EQ(whole_ending(format.name, Json::parse(whole->body, nullptr, false)), want) << whole->body;
      if (!c.text.empty()) {
        EXPECT_NE(whole->body.find(c.text), std::string::npos) << whole->body;
      }

      script({c.streamed});
      const auto streamed = post(format.stream_path, corvane::test_support::streamed_body(format));
      ASSERT_TRUE(streamed.has_value());
      EXPECT_EQ(streamed->status, 200) << streamed->body;
      EXPECT_EQ(streamed_endings(format.name, event_data_of(streamed->body)), std::vector<std::string>{want})
          << streamed->body;
      if (!c.text.empty()) {
        EXPECT_NE(streamed->body.find(c.text), std::string::npos) << streamed->body;
      }
      for (const Json& event : event_data_of(streamed->body)) {
        if (!event.is_object()) continue;  // the Chat stream's closing "[DONE]"
        EXPECT_FALSE(event.value("type", "") == "error" || !event.value("error", Json()).is_null()) << event;
      }
    }
  }
};

TEST_F(AnswerEndingsBinary, AResponsesAnswerCutByItsContentFilterIsToldAsTheFilter) {
  for (const std::string model : {"openai/gpt-6-sol", "xai/grok-4.7"}) {
    check(responses_cut(model, "content_filter", kFiltered));
  }
}

TEST_F(AnswerEndingsBinary, AResponsesAnswerCutByItsTokenLimitStaysTheLength) {
  for (const std::string model : {"openai/gpt-6-sol", "xai/grok-4.7"}) {
    check(responses_cut(model, "max_output_tokens", kLength));
  }
}

TEST_F(AnswerEndingsBinary, AGeminiSafetyFinishIsToldAsTheFilter) { check(gemini_finish("SAFETY", kFiltered)); }

TEST_F(AnswerEndingsBinary, AChatContentFilterFinishIsToldAsTheFilter) { check(chat_content_filter()); }

TEST_F(AnswerEndingsBinary, AnAnthropicRefusalIsToldAsTheFilter) {
  check(anthropic_stop("refusal", nullptr, kFiltered));
}

TEST_F(AnswerEndingsBinary, AnAnthropicStopOnASequenceKeepsTheSequence) {
  check(anthropic_stop("stop_sequence", "END", kStopSequence));
  check(anthropic_stop("stop_sequence", "END", kStopSequence, true));
}

TEST_F(AnswerEndingsBinary, ABlockedGeminiPromptIsToldAsTheFilterNotAsAServerError) { check(gemini_blocked_prompt()); }

TEST_F(AnswerEndingsBinary, AnAnthropicPausedTurnIsAFinishedTurnInEveryFormat) {
  check(anthropic_stop("pause_turn", nullptr, kPaused));
  check(anthropic_stop("pause_turn", nullptr, kPaused, true));
}

TEST_F(AnswerEndingsBinary, AnAnthropicAnswerCutOffByItsContextWindowIsALengthEndingWithItsText) {
  check(anthropic_stop("model_context_window_exceeded", nullptr, kContextFull));
  check(anthropic_stop("model_context_window_exceeded", nullptr, kContextFull, true));
}

TEST_F(AnswerEndingsBinary, GeminisOtherFilterFinishesAreToldAsTheFilter) {
  for (const char* reason : {"RECITATION", "PROHIBITED_CONTENT", "BLOCKLIST", "SPII", "IMAGE_SAFETY"}) {
    check(gemini_finish(reason, kFiltered));
  }
}

TEST_F(AnswerEndingsBinary, AGeminiNullFinishReasonIsNoReasonAndTheStreamEndsAtItsStop) {
  check(gemini_null_then_stop());
}

// A reason no answer can end with fails alike whole and streamed: the whole answer's 502, and the same failure told
// by the stream.
TEST_F(AnswerEndingsBinary, AnUnknownGeminiFinishFailsAlikeWholeAndStreamed) {
  const EndingCase unknown = gemini_finish("SOMETHING_NEW", kStopped);
  for (const FormatCase& format : corvane::test_support::format_cases(unknown.model)) {
    SCOPED_TRACE(format.name);
    script({unknown.whole});
    const auto whole = post(format.whole_path, format.body);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->status, 502) << whole->body;
    EXPECT_NE(whole->body.find("Gemini response has no supported terminal finish reason"), std::string::npos)
        << whole->body;

    script({unknown.streamed});
    const auto streamed = post(format.stream_path, corvane::test_support::streamed_body(format));
    ASSERT_TRUE(streamed.has_value());
    // A Responses stream keeps the upstream's words inside and fails in its own.
    const std::string told = format.name == "responses" ? "\"type\":\"response.failed\""
                                                        : "Gemini response has no supported terminal finish reason";
    EXPECT_NE(streamed->body.find(told), std::string::npos) << streamed->body;
  }
}

}  // namespace CORVANE_UNITY_ID
