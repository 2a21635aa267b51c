/*
 * Feeds streams of upstream payloads to translate_stream_event and checks the chat chunks, the
 * errors and what the StreamState holds afterwards. A state is made for one provider, model and
 * wire, takes its payloads in order, and is ended by "[DONE]" or by finish_stream. Tool calls,
 * finish reasons and reasoning wait in that state under a budget, a failure empties it, and an
 * ended stream refuses further payloads. Some tests put a scripted parser in place of a built-in
 * one to choose the chunk themselves. The last group replays one stream per wire through the
 * variants of the call and expects the same output.
 */
#include "dispatch/translate/stream_translate.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/translate/stream_parsers.hpp"
#include "json/bounded.hpp"
#include "json/write.hpp"

namespace corvane::dispatch::translate {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using Json = nlohmann::json;
using streaming::StreamState;

// Leaves the scope's two optional fields empty and takes the default retention limits. Provider
// and wire together decide which parser row the stream uses, so a test picks its parser through
// these arguments.
StreamState new_state(std::string provider, std::string model, model::WireFormat wire) {
  auto made = streaming::stream_state_new(gateway::ReplayScope{std::move(provider), std::move(model), wire, std::nullopt, std::nullopt},
                                          gateway::RetentionLimits{});
  EXPECT_TRUE(made);
  return std::move(*made);
}

// Used where a test is about holding and ending, because the chat wire keeps a finish reason back
// until the end of the stream.
StreamState chat_state() { return new_state("openai", "gpt-6-sol", model::WireFormat::openai_chat); }

// The chunk texts of a run of payloads; the first failure stops the run and is returned beside them.
struct Translated {
  // Holds just the steps that gave a chunk, so a position here is not the position of the payload.
  std::vector<std::string> chunks;
  std::optional<GatewayError> error;
};

// The state is taken by reference, so the caller can look at it after the run or go on to
// finish_stream.
Translated translate_all(StreamState& state, const std::vector<std::string>& payloads) {
  Translated run;
  for (const auto& payload : payloads) {
    auto step = translate_stream_event(state, payload);
    if (!step) {
      run.error = std::move(step.error());
      // Going on would answer each later payload with "stream already ended" and hide the first
      // cause.
      break;
    }
    // A step can succeed without a chunk, for example when a tool call is still being collected.
    if (*step) run.chunks.push_back(std::move(**step));
  }
  return run;
}

// A plain piece of text for one choice. The index lets a test run two choices side by side, where
// one finishes and the other stays open.
std::string content_payload(std::string_view text, std::uint64_t index = 0) {
  // Json::array is spelled out because nlohmann::json reads a braced list of key and value pairs
  // as an object, and "choices" has to be an array even with one element.
  Json chunk = {{"choices", Json::array({{{"delta", {{"content", text}}}, {"finish_reason", nullptr},
                                          {"index", index}}})},
                {"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"}};
  return json::to_json_string(chunk);
}

// The delta is empty, so this closes the choice without adding content to it.
std::string finish_payload(std::string_view reason, std::uint64_t index = 0) {
  Json chunk = {{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", reason}, {"index", index}}})},
                {"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"}};
  return json::to_json_string(chunk);
}

// What a failure must leave behind: the stream is marked as ended, the budget is back to zero, and
// no choice is remembered as open or seen. Tests call it straight after the failing step.
void expect_failed_and_emptied(const StreamState& state) {
  EXPECT_TRUE(state.ended);
  EXPECT_EQ(state.budget->used(), streaming::RetainedSize{});
  EXPECT_TRUE(state.open_choices.empty());
  EXPECT_TRUE(state.seen_choices.empty());
}

TEST(TranslateStreamEvent, WhiteSpaceGivesNothingAndChangesNothingWhileDoneFinishes) {
  StreamState state = chat_state();
  ASSERT_TRUE(translate_stream_event(state, content_payload("hi")));
  // Taken after some content went in, so that the comparison below is made on a state already in
  // use.
  const auto used = state.budget->used();
  const auto open = state.open_choices;
  // The last entry is a no-break space followed by an em space, so white space here means more
  // than the ASCII characters.
  for (const char* blank : {"", " ", "\n\t ", "\u00a0\u2003"}) {
    const auto step = translate_stream_event(state, blank);
    ASSERT_TRUE(step) << blank;
    // Success without a chunk, which is different from an error.
    EXPECT_FALSE(*step);
  }
  EXPECT_EQ(state.budget->used(), used);
  EXPECT_EQ(state.open_choices, open);
  EXPECT_FALSE(state.ended || state.finish_seen);

  // This step succeeds, but the reason does not have to appear in its chunk: the state keeps it,
  // since more content could still follow.
  ASSERT_TRUE(translate_stream_event(state, finish_payload("stop")));
  // White space around the marker is ignored, so " [DONE]\n" ends the stream as "[DONE]" does.
  const auto done = translate_stream_event(state, " [DONE]\n");
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << "the finish reason held back comes out with the end";
  EXPECT_EQ(Json::parse(**done)["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(state.ended);
  // A regular end gives back the whole budget, just as a failure does.
  EXPECT_EQ(state.budget->used(), streaming::RetainedSize{});

  // The marker is accepted once. A second one is an error and not a quiet repeat.
  const auto again = translate_stream_event(state, "[DONE]");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), GatewayError::stream("stream already ended"));
}

TEST(TranslateStreamEvent, DoneWithNothingHeldBackEndsWithoutAChunk) {
  StreamState state = new_state("openai", "gpt-6-sol", model::WireFormat::openai_responses);
  // Three payloads give two chunks: the text, then the finish reason that response.completed
  // brings with it. On this wire the reason is not held back, so "[DONE]" has nothing left to
  // send.
  const Translated run = translate_all(
      state, {R"({"type":"response.output_text.delta","delta":"hi"})",
              R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[]}})", "[DONE]"});
  ASSERT_FALSE(run.error) << run.error->display();
  ASSERT_EQ(run.chunks.size(), 2u);
  EXPECT_EQ(Json::parse(run.chunks[1])["choices"][0]["finish_reason"], "stop");
  EXPECT_TRUE(state.ended);
}

TEST(TranslateStreamEvent, TheBodyMustEndAfterEveryChoiceFinished) {
  const GatewayError early = GatewayError::stream("stream ended before a terminal response");
  {
    // Two pieces of content and no finish reason: choice 0 is still open when the body ends, so
    // finish_stream reports an early end.
    StreamState state = chat_state();
    ASSERT_FALSE(translate_all(state, {content_payload("a"), content_payload("b")}).error);
    const auto finished = streaming::finish_stream(state);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), early);
    expect_failed_and_emptied(state);
  }
  {
    // Content after the finish reason opens the choice again.
    StreamState state = chat_state();
    ASSERT_FALSE(translate_all(state, {content_payload("a"), finish_payload("stop"), content_payload("b")}).error);
    // The earlier "stop" no longer counts, and the end below fails as if no reason had come.
    EXPECT_TRUE(state.open_choices.contains(0));
    const auto finished = streaming::finish_stream(state);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), early);
  }
  {
    StreamState state = chat_state();
    // The choice opens, finishes, opens again and finishes again. The reason that comes out with
    // "[DONE]" is the later "length", not the "stop" that was held first.
    const Translated run = translate_all(state, {content_payload("a"), finish_payload("stop"), content_payload("b"),
                                          finish_payload("length"), "[DONE]"});
    ASSERT_FALSE(run.error) << run.error->display();
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(Json::parse(run.chunks.back())["choices"][0]["finish_reason"], "length");
  }
}

// Choice 0 has tool parts and choice 1 is the one that finishes. The end then fails with a
// provider error of status 502 about the tool call, in place of the general error for an early
// end.
TEST(TranslateStreamEvent, ToolPartsOfAnUnfinishedChoiceFailTheEnd) {
  StreamState state = chat_state();
  const std::string tool_delta =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_up","function":{"name":"weather","arguments":"{}"}}]},"index":0}]})";
  // The arguments "{}" are already complete JSON. What is missing is the finish of choice 0, and
  // that alone keeps the call from being sent.
  ASSERT_FALSE(translate_all(state, {tool_delta, finish_payload("stop", 1)}).error);
  const auto finished = streaming::finish_stream(state);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), GatewayError::provider_error(
                                  502, "invalid upstream tool call: stream ended before all tool choices completed"));
  expect_failed_and_emptied(state);
}

TEST(TranslateStreamEvent, EveryFailureEndsTheStreamAndEmptiesIt) {
  const GatewayError failed = GatewayError::stream("upstream stream failed");
  const GatewayError complex = GatewayError::stream("upstream JSON exceeds complexity limit");
  struct Case {
    std::string payload;
    std::optional<GatewayError> error;  // none: a Json error
  };
  // The first four carry an error in different shapes and give the same message, so words such as
  // "overloaded" or "boom" do not reach the caller. An "error" member fails the stream even beside
  // "choices". The bracket runs probe the depth limit: 129 and 128 levels are both refused.
  const std::vector<Case> cases = {
      {R"({"type":"error","message":"overloaded"})", failed},
      {R"({"type":"response.failed","response":{}})", failed},
      {R"({"error":{"message":"boom"}})", failed},
      {R"({"choices":[],"error":"anything"})", failed},
      {"{", std::nullopt},
      {std::string(129, '[') + std::string(129, ']'), complex},
      {std::string(128, '[') + std::string(128, ']'), complex},
  };
  for (const auto& c : cases) {
    // A failure ends its stream, so each case needs a state of its own.
    StreamState state = chat_state();
    ASSERT_TRUE(translate_stream_event(state, content_payload("held")));
    // Makes sure that something is held before the failure, or the check for an emptied state
    // would prove nothing.
    ASSERT_GT(state.budget->used().items, 0u);
    const auto step = translate_stream_event(state, c.payload);
    ASSERT_FALSE(step) << c.payload.substr(0, 40);
    if (c.error) {
      EXPECT_EQ(step.error(), *c.error) << c.payload.substr(0, 40);
    } else {
      // Only the kind is compared, because the wording of a syntax error comes from the JSON
      // reader.
      EXPECT_EQ(step.error().kind, GatewayError::Kind::Json) << c.payload;
    }
    expect_failed_and_emptied(state);
    // A valid payload after the failure is refused too, so one bad event cannot be skipped over.
    const auto next = translate_stream_event(state, content_payload("more"));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), GatewayError::stream("stream already ended"));
    // finish_stream treats a failed stream as finished: it succeeds without a chunk, so code that
    // closes the stream after an error does not report a second one.
    const auto finished = streaming::finish_stream(state);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished);
  }
  // The null "error" of an ordinary chunk is no failure.
  StreamState state = chat_state();
  EXPECT_TRUE(translate_stream_event(state, R"({"choices":[],"error":null})"));
  // 127 levels in all still pass.
  StreamState nested = chat_state();
  // The outer object is one level and the arrays are 126, which makes 127, one fewer than the
  // shortest refused run above.
  const std::string deep = R"({"choices":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const auto passed = translate_stream_event(nested, deep);
  EXPECT_TRUE(passed) << passed.error().display();
}

TEST(TranslateStreamEvent, ResponseCreatedGivesTheAssistantRoleWithTheUpstreamIdentity) {
  StreamState state = new_state("openai", "gpt-6-sol", model::WireFormat::openai_responses);
  const auto step = translate_stream_event(
      state, R"({"type":"response.created","response":{"id":"resp_1","created_at":1700000000}})");
  ASSERT_TRUE(step);
  ASSERT_TRUE(*step);
  // "created_at" comes out as "created", and the model is the scope's because the event names
  // none. The keys are in sorted order, which lets the whole text be compared.
  EXPECT_EQ(**step,
            R"({"choices":[{"delta":{"role":"assistant"},"finish_reason":null,"index":0}],"created":1700000000,"id":"resp_1","model":"gpt-6-sol","object":"chat.completion.chunk"})");
  // The role chunk alone opens choice 0, before any content has arrived.
  EXPECT_TRUE(state.open_choices.contains(0));
}

TEST(TranslateStreamEvent, ARefusedResponsesAnswerEndsWithContentFilter) {
  // The status is "completed", yet the message consists of two refusal parts. They leave as one
  // text, "a" and "b" joined to "ab".
  const std::string completed =
      R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[)"
      R"({"type":"message","content":[{"type":"refusal","refusal":"a"},{"type":"refusal","refusal":"b"}]}]}})";
  {
    StreamState state = new_state("openai", "gpt-6-sol", model::WireFormat::openai_responses);
    const Translated run = translate_all(state, {completed});
    ASSERT_FALSE(run.error) << run.error->display();
    ASSERT_EQ(run.chunks.size(), 1u);
    const Json choice = Json::parse(run.chunks[0])["choices"][0];
    EXPECT_EQ(choice["delta"]["refusal"], "ab");
    EXPECT_EQ(choice["finish_reason"], "content_filter");
    EXPECT_TRUE(state.refusal_seen);
  }
  {
    StreamState state = new_state("openai", "gpt-6-sol", model::WireFormat::openai_responses);
    // The same refusal arrives twice, first as a delta and then inside the completed response. The
    // state remembers that it was sent, so the final chunk brings the finish reason without the
    // text.
    const Translated run = translate_all(state, {R"({"type":"response.refusal.delta","delta":"ab"})", completed});
    ASSERT_FALSE(run.error) << run.error->display();
    ASSERT_EQ(run.chunks.size(), 2u);
    EXPECT_EQ(Json::parse(run.chunks[0])["choices"][0]["delta"]["refusal"], "ab");
    const Json choice = Json::parse(run.chunks[1])["choices"][0];
    EXPECT_FALSE(choice["delta"].contains("refusal")) << "the refusal was streamed already";
    EXPECT_EQ(choice["finish_reason"], "content_filter");
  }
}

// A scripted provider: the chunk is the event's "chunk" member as text; the text it was given is kept.
std::string g_parser_saw;
// Stands in for a built-in parser, so a test can write the chunk into the event itself. An event
// without a "chunk" member gives no chunk, which is also a success.
streaming::TranslationStep scripted_parser(const gateway::ReplayScope&, const Json& event, std::string_view text) {
  // Copied, because the view need not outlive the call and the test reads it later.
  g_parser_saw = std::string(text);
  const auto chunk = event.find("chunk");
  if (chunk == event.end()) return std::nullopt;
  return json::to_json_string(*chunk);
}

TEST(TranslateStreamEvent, AChunkWithoutIdOrCreationTimeTakesThemFromTheEvent) {
  const ScopedStreamParser scripted(ParserRow::gemini, &scripted_parser);
  const Json chunk = {{"choices", Json::array({{{"delta", {{"content", "x"}}}, {"index", 0}}})}};
  struct Case {
    const char* what;
    Json chunk_members;
    Json event;
    Json id;
    std::optional<Json> created;  // none: absent
  };
  // Each place that can name an id or a creation time has values of its own: r and 1, m and 2, e
  // and 3. The output therefore shows which source was used.
  const Json all_sources = {{"response", {{"id", "r"}, {"created_at", 1}}},
                            {"message", {{"id", "m"}, {"created", 2}}},
                            {"id", "e"},
                            {"created", 3}};
  // The order is response, then message, then the event itself, where "responseId" counts as an id
  // as well. An empty id is treated as missing, both in the chunk and in a source. A creation time
  // of 0 counts as present and is kept, and a null one is copied as null.
  const std::vector<Case> cases = {
      {"the response first", Json::object(), all_sources, "r", Json(1)},
      {"then the message", Json::object(), {{"message", {{"id", "m"}, {"created", 2}}}, {"id", "e"}}, "m", Json(2)},
      {"then the event, whatever the type", Json::object(), {{"responseId", "e"}, {"created", nullptr}}, "e", Json()},
      {"an empty id is filled", {{"id", ""}}, all_sources, "r", Json(1)},
      {"an empty upstream id is passed over", Json::object(), {{"response", {{"id", ""}}}, {"id", "e"}}, "e",
       std::nullopt},
      {"created 0 stays", {{"created", 0}, {"id", "own"}}, all_sources, "own", Json(0)},
  };
  for (const auto& c : cases) {
    StreamState state = new_state("gemini", "gemini-x", model::WireFormat::google_generate_content);
    Json scripted_chunk = chunk;
    // Changes a copy, so the members one case adds do not reach the next.
    scripted_chunk.update(c.chunk_members);
    Json event = c.event;
    // The chunk travels inside the event, where scripted_parser finds it, while the identity
    // sources stay beside it at the top level.
    event["chunk"] = scripted_chunk;
    const auto step = translate_stream_event(state, json::to_json_string(event));
    ASSERT_TRUE(step) << c.what << ": " << step.error().display();
    ASSERT_TRUE(*step) << c.what;
    const Json out = Json::parse(**step);
    EXPECT_EQ(out.at("id"), c.id) << c.what;
    // Absent and null are different results here: nullopt asks for no "created" member at all, and
    // Json() asks for one that is null.
    if (c.created) {
      ASSERT_TRUE(out.contains("created")) << c.what;
      EXPECT_EQ(out.at("created"), *c.created) << c.what;
    } else {
      EXPECT_FALSE(out.contains("created")) << c.what;
    }
  }
}

TEST(TranslateStreamEvent, AChatChunkPassedThroughStillTakesTheUpstreamIdentity) {
  struct Case {
    const char* payload;
    const char* id;
    std::int64_t created;
  };
  // Identity members are filled one by one. The second case keeps its own creation time 7 and
  // takes just the id "r" from the response, since its own id is empty. The third has both and
  // stays as it is.
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"x"},"index":0}],"message":{"created":5,"id":"m"}})", "m", 5},
      {R"({"choices":[{"delta":{"content":"x"},"index":0}],"created":7,"id":"","response":{"id":"r"}})", "r", 7},
      {R"({"choices":[{"delta":{"content":"x"},"index":0}],"created":7,"id":"own"})", "own", 7},
  };
  for (const auto& c : cases) {
    StreamState state = chat_state();
    const auto step = translate_stream_event(state, c.payload);
    ASSERT_TRUE(step && *step) << c.payload;
    const Json out = Json::parse(**step);
    EXPECT_EQ(out.at("id"), c.id) << c.payload;
    EXPECT_EQ(out.at("created"), c.created) << c.payload;
    // Filling in the identity must leave the choices untouched.
    EXPECT_EQ(out.at("choices").at(0).at("delta").at("content"), "x");
  }
}

TEST(TranslateStreamEvent, ChatToolCallsLeaveWholeAndOnlyOnce) {
  StreamState state = chat_state();
  // The arguments come as an empty string, then {"city": and then "Paris"}, which join to
  // {"city":"Paris"}. The id and the name are in the first piece alone, so the state has to keep
  // them until the choice finishes.
  const Translated run = translate_all(
      state,
      {R"({"choices":[{"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_up","type":"function","function":{"name":"weather","arguments":""}}]},"index":0}],"id":"c1"})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]},"index":0}],"id":"c1"})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]},"index":0}],"id":"c1"})",
       finish_payload("stop"), "[DONE]"});
  ASSERT_FALSE(run.error) << run.error->display();
  ASSERT_FALSE(run.chunks.empty());
  std::vector<Json> calls;
  int mentions = 0;
  // Gathers calls over all chunks and choices, so a piece that slipped out early would be found
  // wherever it was sent.
  for (const auto& text : run.chunks) {
    const Json chunk = Json::parse(text);
    for (const auto& choice : chunk["choices"]) {
      if (choice["delta"].contains("tool_calls")) {
        for (const auto& call : choice["delta"]["tool_calls"]) calls.push_back(call);
      }
    }
    // The first half of the arguments contains "city". Had that piece been passed on, both it and
    // the whole call would mention the word, and the count would be 2.
    if (text.find("city") != std::string::npos) ++mentions;
  }
  EXPECT_EQ(mentions, 1) << "no chunk carries a piece of the arguments";
  ASSERT_EQ(calls.size(), 1u);
  const Json& call = calls[0];
  EXPECT_EQ(call["function"]["name"], "weather");
  EXPECT_EQ(call["function"]["arguments"], R"({"city":"Paris"})");
  // The call leaves under a new id. rfind with position 0 looks at the start of the string alone,
  // so this is a test for the prefix.
  EXPECT_EQ(call["id"].get<std::string>().rfind("call_cv_", 0), 0u) << call.dump();
  // The upstream id is kept next to the new one, together with the provider that gave it.
  EXPECT_EQ(call["wire_ids"][0]["id"], "call_up");
  EXPECT_EQ(call["wire_ids"][0]["provider"], "openai");
  // The upstream said "stop", but the choice carried a call, so its reason is changed.
  EXPECT_EQ(Json::parse(run.chunks.back())["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(state.ended);
}

TEST(TranslateStreamEvent, AnthropicToolUseInJsonPiecesEndsAsOneWholeCall) {
  StreamState state = new_state("anthropic", "claude-x", model::WireFormat::anthropic_messages);
  // The block opens with an empty "input" object, and the real arguments follow as pieces of JSON
  // text. No piece is valid JSON by itself, so the call can be sent only when they have been
  // joined.
  const Translated run = translate_all(
      state,
      {R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":10,"output_tokens":1}}})",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"weather","input":{}}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})",
       R"({"type":"content_block_stop","index":0})",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})",
       R"({"type":"message_stop"})"});
  ASSERT_FALSE(run.error) << run.error->display();
  std::vector<Json> calls;
  for (const auto& text : run.chunks) {
    const Json chunk = Json::parse(text);
    for (const auto& choice : chunk["choices"]) {
      // Each level is asked for before it is indexed, because operator[] on a const Json must not
      // be given a key that is missing.
      if (choice.contains("delta") && choice["delta"].contains("tool_calls")) {
        for (const auto& call : choice["delta"]["tool_calls"]) calls.push_back(call);
      }
    }
  }
  ASSERT_EQ(calls.size(), 1u) << "one whole call, never its pieces";
  EXPECT_EQ(calls[0]["function"]["name"], "weather");
  // Compared as JSON and not as text, so spacing within the arguments does not matter here.
  EXPECT_EQ(Json::parse(calls[0]["function"]["arguments"].get<std::string>()), Json::parse(R"({"city":"Paris"})"));
  EXPECT_EQ(calls[0]["wire_ids"][0]["id"], "toolu_1");
}

TEST(TranslateStreamEvent, AnthropicWireMergesUsageAndReasoningAndStampsTheServedModelOnce) {
  const ScopedStreamParser scripted(ParserRow::anthropic, &scripted_parser);
  StreamState state = new_state("anthropic", "claude-x", model::WireFormat::anthropic_messages);
  const Json start = {{"type", "message_start"},
                      {"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", 11}, {"output_tokens", 1}}}}}};
  // The event has no "chunk", so the scripted parser gives nothing. The step is needed for its
  // usage, which the state keeps for the finishing event.
  ASSERT_TRUE(translate_stream_event(state, json::to_json_string(start)));

  // Names the provider "upstream" on purpose, to show below that the scope's own provider,
  // "anthropic", takes its place in the chunk.
  const Json kOrigin = {{"provider", "upstream"},
                        {"model", "claude-x"},
                        {"wire", "anthropic-messages"},
                        {"received_at", "2026-01-01T00:00:00Z"}};
  const Json reasoning_chunk = {
      {"choices", Json::array({{{"delta", {{"reasoning", Json::array({{{"index", 0}, {"kind", "text"}, {"text", "Let"}, {"origin", kOrigin}}})}}},
                                {"index", 0}}})}};
  Json thinking = {{"type", "content_block_delta"}, {"chunk", reasoning_chunk}};
  const auto first = translate_stream_event(state, json::to_json_string(thinking));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(*first);
  const Json out = Json::parse(**first);
  EXPECT_EQ(out["choices"][0]["delta"]["reasoning"][0]["origin"]["provider"], "anthropic");
  EXPECT_FALSE(state.reasoning.empty());
  // The budget while the reasoning is held, to be compared after the finishing step has let it go.
  const auto held = state.budget->used();

  // Carries just the output count. Merged with the start of the message it becomes 11 input tokens
  // and 7 output tokens, where 7 replaces the earlier 1.
  Json finish = {{"type", "message_delta"},
                 {"usage", {{"output_tokens", 7}}},
                 {"chunk", {{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}, {"index", 0}}})}}}};
  const auto finishing = translate_stream_event(state, json::to_json_string(finish));
  ASSERT_TRUE(finishing) << finishing.error().display();
  // g_parser_saw holds the text of the latest call, which makes it the finishing event as the
  // parser received it, after the merge.
  const Json seen = Json::parse(g_parser_saw);
  EXPECT_EQ(seen["usage"]["input_tokens"], 11) << "the parser is given the merged usage: " << g_parser_saw;
  EXPECT_EQ(seen["usage"]["output_tokens"], 7);
  EXPECT_TRUE(state.served_model_stamped);
  EXPECT_TRUE(state.reasoning.empty()) << "the reasoning went to the served-model check";
  // Releasing the reasoning must also return its bytes, or the budget would go on charging for
  // data that is gone.
  EXPECT_LT(state.budget->used().bytes, held.bytes);
  ASSERT_TRUE(*finishing);
  EXPECT_FALSE(Json::parse(**finishing).contains("x-corvane-served-model")) << "no signature names a model";

  // The reason "stop" already left with the finishing step, so the end succeeds with nothing more
  // to send.
  const auto done = streaming::finish_stream(state);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(*done) << "only the chat wire holds finish reasons back";
}

TEST(TranslateStreamEvent, ParserErrorsEndTheStream) {
  StreamState state = new_state("anthropic", "claude-x", model::WireFormat::anthropic_messages);
  // An object that is opened and not closed. The stream has held nothing yet, so this shows that a
  // failure on the first payload ends it as well.
  const auto step = translate_stream_event(state, "{");
  ASSERT_FALSE(step) << "the Anthropic parser refuses a payload that is not JSON";
  EXPECT_EQ(step.error().kind, GatewayError::Kind::Json);
  expect_failed_and_emptied(state);
}

TEST(StreamParsers, RowsFollowTheWireAndTheProviderName) {
  using model::WireFormat;
  struct Case {
    const char* provider;
    WireFormat wire;
    ParserRow row;
  };
  // The wire is decisive and the provider name refines it: the Anthropic and Google wires give one
  // row whatever the name, the responses wire tells chatgpt and xai from the rest, and the chat
  // wire sets openrouter apart.
  const Case cases[] = {
      {"anthropic", WireFormat::anthropic_messages, ParserRow::anthropic},
      {"openrouter", WireFormat::anthropic_messages, ParserRow::anthropic},
      {"chatgpt", WireFormat::openai_responses, ParserRow::responses_chatgpt},
      {"xai", WireFormat::openai_responses, ParserRow::responses_xai},
      {"openai", WireFormat::openai_responses, ParserRow::responses_other},
      {"vllm", WireFormat::openai_responses, ParserRow::responses_other},
      {"openrouter", WireFormat::openai_chat, ParserRow::chat_openrouter},
      {"xai", WireFormat::openai_chat, ParserRow::chat_other},
      {"gemini", WireFormat::google_generate_content, ParserRow::gemini},
      {"openai", WireFormat::google_generate_content, ParserRow::gemini},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parser_row(gateway::ReplayScope{c.provider, "m", c.wire, std::nullopt, std::nullopt}), c.row) << c.provider;
  }
  {
    // Replacements nest: the inner one covers the outer for the length of its block, and its end
    // puts back what was there before, not the built-in parser.
    const ScopedStreamParser outer(ParserRow::gemini, &scripted_parser);
    { const ScopedStreamParser inner(ParserRow::gemini, nullptr); }
    StreamState state = new_state("gemini", "gemini-x", WireFormat::google_generate_content);
    // The event has no "chunk" member, so the scripted parser answers with success and no chunk.
    EXPECT_TRUE(translate_stream_event(state, R"({"candidates":[]})")) << "the outer replacement came back";
  }
  StreamState state = new_state("gemini", "gemini-x", WireFormat::google_generate_content);
  // By now the outer replacement has ended too, and the cut-off object is refused.
  EXPECT_FALSE(translate_stream_event(state, "{")) << "the built-in parser came back";
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch::translate

namespace corvane::dispatch::translate {
namespace CORVANE_UNITY_ID {

// One complete stream with the scope it belongs to. The payloads depend on their order, so a test
// has to feed them to a fresh state from first to last.
struct WireRun {
  const char* provider;
  const char* model;
  model::WireFormat wire;
  std::vector<std::string> payloads;
};

// A stream of each wire, with text, tool calls, usage and the end.
std::vector<WireRun> wire_runs() {
  // The chat run keeps two choices going: choice 0 ends with a tool call and choice 1 with "stop",
  // and both have to finish before "[DONE]" is accepted. Its text holds an accent, a line break
  // and quotes, so that escaping is covered as well.
  return {
      {"openai", "gpt-6-sol", model::WireFormat::openai_chat,
       {R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})",
        content_payload("Hel\u00e9\n\"lo\""), content_payload("x", 1),
        R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1.5}"}}]},"finish_reason":null}]})",
        finish_payload("tool_calls"), finish_payload("stop", 1),
        R"({"id":"c1","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})", "[DONE]"}},
      {"anthropic", "claude-x", model::WireFormat::anthropic_messages,
       {R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[],"usage":{"input_tokens":10,"output_tokens":1}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi \u00e9"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})",
        R"({"type":"message_stop"})"}},
      {"openai", "gpt-5", model::WireFormat::openai_responses,
       {R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","created_at":1,"status":"in_progress","model":"gpt-5","output":[]}})",
        R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"type":"message","id":"msg_1","status":"in_progress","role":"assistant","content":[]}})",
        R"({"type":"response.output_text.delta","sequence_number":2,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"Hi","logprobs":[]})",
        R"({"type":"response.completed","sequence_number":3,"response":{"id":"resp_1","object":"response","created_at":1,"status":"completed","model":"gpt-5","output":[{"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[]}]}],"usage":{"input_tokens":5,"output_tokens":1,"total_tokens":6}}})"}},
      {"gemini", "gemini-x", model::WireFormat::google_generate_content,
       {R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hi"}]},"index":0}],"modelVersion":"gemini-x"})",
        R"({"candidates":[{"content":{"role":"model","parts":[{"text":" there"}]},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6}})"}},
  };
}

// Each run draws its own call ids and stream scope.
std::optional<std::string> without_random_ids(const std::optional<std::string>& text) {
  // An absent chunk stays absent, so that two steps can be compared as they are.
  if (!text) return text;
  // Covers 32 hex digits in a row and the dashed form of 8, 4, 4, 4 and 12. Just the digits are
  // replaced, so a prefix such as call_cv_ is still compared.
  static const std::regex random_id(R"([0-9a-f]{32}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  return std::regex_replace(*text, random_id, "R");
}

// The value a step keeps beside its chunk text is what the text reads back as under the stream budget, so a
// consumer may take it in place of reading the text; kept only when asked for.
TEST(TranslateStreamEvent, AKeptChunkValueIsWhatItsTextReadsBackAs) {
  const std::vector<WireRun> runs = wire_runs();
  // The second round runs the same streams without asking for values and proves that none are kept
  // then.
  for (const bool keep : {true, false}) {
    for (const WireRun& run : runs) {
      StreamState state = new_state(run.provider, run.model, run.wire);
      state.keep_chunk_value = keep;
      std::size_t kept = 0;
      for (const auto& payload : run.payloads) {
        auto step = translate_stream_event(state, payload);
        ASSERT_TRUE(step) << run.provider << ": " << step.error().display();
        if (!*step) {
          // Also catches a value left over from an earlier step, which a consumer could take for
          // the chunk of this one.
          EXPECT_FALSE(state.chunk_value) << "no chunk, no value";
          continue;
        }
        // A chunk may come without a value even when values are asked for. A consumer then has to
        // read the text, so this is no failure.
        if (!state.chunk_value) continue;
        ++kept;
        auto read = json::json_from_str_bounded(**step, json::STREAM_JSON_BUDGET);
        ASSERT_TRUE(read) << **step;
        // Checked in both directions: reading the text gives the value, and below, writing the
        // value gives the text byte for byte.
        EXPECT_EQ(*state.chunk_value, *read) << run.provider << ": " << **step;
        EXPECT_EQ(json::to_json_string(*state.chunk_value), **step) << run.provider;
      }
      if (keep) {
        // Since steps without a value are skipped, at least one has to have been kept for the
        // comparisons to mean anything.
        EXPECT_GT(kept, 0u) << run.provider;
      } else {
        EXPECT_EQ(kept, 0u) << run.provider;
      }
    }
  }
}

// A step that defers its text leaves it empty where it keeps the value; written from the value, it is the text the
// step would have given.
TEST(TranslateStreamEvent, ADeferredChunkTextIsTheWritingOfItsValue) {
  for (const WireRun& run : wire_runs()) {
    // A step changes its state, so one state cannot translate the same payload twice. Two states
    // run side by side and have to stay in step over the whole stream.
    StreamState written = new_state(run.provider, run.model, run.wire);
    StreamState deferred = new_state(run.provider, run.model, run.wire);
    // Both states keep values, so that deferring the text is the one setting in which they differ.
    written.keep_chunk_value = true;
    deferred.keep_chunk_value = true;
    deferred.defer_chunk_text = true;
    for (const auto& payload : run.payloads) {
      const auto from_written = translate_stream_event(written, payload);
      const auto from_deferred = translate_stream_event(deferred, payload);
      ASSERT_TRUE(from_written && from_deferred) << payload;
      // Deferring must not change whether there is a chunk: the optional is still set, even though
      // the string in it is empty.
      ASSERT_EQ(from_written->has_value(), from_deferred->has_value()) << payload;
      if (!*from_written) continue;
      // The kept value is the sign that the text was deferred. Where there is none, the deferring
      // state has to give its text as usual, and the other branch compares that.
      if (deferred.chunk_value) {
        EXPECT_TRUE((*from_deferred)->empty()) << payload;
        EXPECT_EQ(without_random_ids(json::to_json_string(*deferred.chunk_value)), without_random_ids(**from_written))
            << run.provider << ": " << payload;
      } else {
        EXPECT_EQ(without_random_ids(**from_deferred), without_random_ids(**from_written)) << payload;
      }
    }
  }
}

// A payload the relay has already read gives the step its text gives.
TEST(TranslateStreamEvent, AReadPayloadTranslatesAsItsText) {
  for (const WireRun& run : wire_runs()) {
    StreamState by_text = new_state(run.provider, run.model, run.wire);
    StreamState by_value = new_state(run.provider, run.model, run.wire);
    for (const auto& payload : run.payloads) {
      const auto from_text = translate_stream_event(by_text, payload);
      auto read = json::json_from_str_bounded(payload, json::STREAM_JSON_BUDGET);
      // "[DONE]" is not JSON, so reading it fails and it goes to the text call on both sides. For
      // the rest, the value is moved in and the size of the payload is handed over beside it.
      const auto from_value = read ? translate_stream_event_read(by_value, std::move(*read), payload.size())
                                   : translate_stream_event(by_value, payload);
      // Stops the test before the value of one side is read next to the error of the other.
      ASSERT_EQ(from_text.has_value(), from_value.has_value()) << payload;
      if (from_text) {
        EXPECT_EQ(without_random_ids(*from_text), without_random_ids(*from_value)) << run.provider << ": " << payload;
      } else {
        EXPECT_EQ(from_text.error().display(), from_value.error().display()) << payload;
      }
    }
    // Equal chunks are not enough: the two states must also agree on whether the stream is over.
    EXPECT_EQ(by_text.ended, by_value.ended) << run.provider;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch::translate
