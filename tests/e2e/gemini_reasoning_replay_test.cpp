// A Gemini client through the built binary in front of mock Anthropic and OpenAI Responses upstreams with thinking
// on: reasoning that carries no text (a redacted block, an item with only encrypted content) reaches the client as
// an empty thought, whole and streamed, and the client's unchanged next turn hands it back to the upstream in its
// place; and the thinking levels the official library writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace CORVANE_UNITY_ID {

using corvane::test_support::event_data_of;
using corvane::test_support::http_event_stream;
using corvane::test_support::http_json_answer;
using corvane::test_support::named_event;
using Json = nlohmann::json;

// The prefix picks the provider. The mock answers below name the model without it.
constexpr const char* kAnthropicModel = "anthropic/claude-sonnet-5-5";
constexpr const char* kResponsesModel = "openai/gpt-6-sol";

// Both turns send the same tool declaration, because the second turn repeats the conversation
// along with the function's result.
const Json kTools = Json::parse(R"([{"functionDeclarations":[{"name":"get_weather","description":"Weather of a city",
    "parameters":{"type":"OBJECT","properties":{"city":{"type":"STRING"}},"required":["city"]}}]}])");
const Json kQuestion = Json::parse(R"({"role":"user","parts":[{"text":"Weather in Paris?"}]})");

// Anthropic: a redacted thinking block, then the tool call it led to.
const Json kRedacted = Json::parse(R"({"type":"redacted_thinking","data":"sealed-1"})");
// The id matters later: the client's function response carries only a name, yet the upstream must
// get toolu_1 back.
const Json kToolUse =
    Json::parse(R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}})");

// The whole answer in one body. The redacted block stands before the tool call, and that order
// must survive the round trip.
std::string anthropic_whole() {
  const Json body = {{"id", "msg_1"},         {"type", "message"},
                     {"role", "assistant"},   {"model", "claude-sonnet-5-5"},
                     {"content", Json::array({kRedacted, kToolUse})}, {"stop_reason", "tool_use"},
                     {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 5}, {"output_tokens", 3}}}};
  return http_json_answer(body.dump());
}

std::string anthropic_streamed() {
  // In a stream the tool block opens with an empty input, and the arguments follow as a delta.
  // Leaving the full input here would hand over the city twice.
  Json open_call = kToolUse;
  open_call["input"] = Json::object();
  const Json start = {{"id", "msg_1"},         {"type", "message"},     {"role", "assistant"},
                      {"model", "claude-sonnet-5-5"}, {"content", Json::array()}, {"stop_reason", nullptr},
                      {"usage", {{"input_tokens", 5}, {"output_tokens", 0}}}};
  // The redacted block opens and closes without a delta, since its data is complete in the start
  // event. A proxy that produces thoughts only from deltas would lose it. The stop reason is null
  // at the start and arrives with message_delta.
  return http_event_stream({
      named_event("message_start", {{"message", start}}),
      named_event("content_block_start", {{"index", 0}, {"content_block", kRedacted}}),
      named_event("content_block_stop", {{"index", 0}}),
      named_event("content_block_start", {{"index", 1}, {"content_block", open_call}}),
      named_event("content_block_delta",
            {{"index", 1}, {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"city":"Paris"})"}}}}),
      named_event("content_block_stop", {{"index", 1}}),
      named_event("message_delta", {{"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 3}}}}),
      named_event("message_stop", Json::object()),
  });
}

// The plain text answer to the second turn. The rounds check only the status of that reply, as
// their interest is in the request that led to it.
std::string anthropic_text(const std::string& text) {
  const Json body = {{"id", "msg_2"},       {"type", "message"},  {"role", "assistant"},
                     {"model", "claude-sonnet-5-5"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})},
                     {"stop_reason", "end_turn"}, {"stop_sequence", nullptr},
                     {"usage", {{"input_tokens", 9}, {"output_tokens", 2}}}};
  return http_json_answer(body.dump());
}

// Responses: a reasoning item with only its encrypted content, then the function call.
const Json kSealedItem = Json::parse(R"({"id":"rs_1","type":"reasoning","summary":[],"encrypted_content":"enc-1"})");
// The item has two ids: fc_1 ties the streamed argument events to it, while call_1 links the call
// to its result and is the one checked in the next turn. The arguments are a string holding JSON,
// not an object.
const Json kCallItem = Json::parse(R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"call_1",
    "name":"get_weather","arguments":"{\"city\":\"Paris\"}"})");

// One shape serves the whole answer, the opening event and the closing event. Only the status and
// the output list differ.
Json responses_body(const std::string& status, const Json& output) {
  return {{"id", "resp_1"}, {"object", "response"}, {"created_at", 1}, {"model", "gpt-6-sol"}, {"status", status},
          {"output", output}, {"usage", {{"input_tokens", 5}, {"output_tokens", 3}, {"total_tokens", 8}}}};
}

std::string responses_whole() { return http_json_answer(responses_body("completed", Json::array({kSealedItem, kCallItem})).dump()); }

std::string responses_streamed() {
  // The call opens as in progress with empty arguments, and its done event carries the full item.
  Json open_call = kCallItem;
  open_call["arguments"] = "";
  open_call["status"] = "in_progress";
  // The sealed item occurs three times: when added, when done, and in the completed response. The
  // client must still get one thought from it, and the next turn must carry one reasoning item.
  return http_event_stream({
      named_event("response.created", {{"response", responses_body("in_progress", Json::array())}}),
      named_event("response.output_item.added", {{"output_index", 0}, {"item", kSealedItem}}),
      named_event("response.output_item.done", {{"output_index", 0}, {"item", kSealedItem}}),
      named_event("response.output_item.added", {{"output_index", 1}, {"item", open_call}}),
      named_event("response.function_call_arguments.delta",
            {{"output_index", 1}, {"item_id", "fc_1"}, {"delta", R"({"city":"Paris"})"}}),
      named_event("response.function_call_arguments.done",
            {{"output_index", 1}, {"item_id", "fc_1"}, {"arguments", R"({"city":"Paris"})"}}),
      named_event("response.output_item.done", {{"output_index", 1}, {"item", kCallItem}}),
      named_event("response.completed", {{"response", responses_body("completed", Json::array({kSealedItem, kCallItem}))}}),
  });
}

// The closing text answer, wrapped as a message item with a single output_text part.
std::string responses_text(const std::string& text) {
  Json part = {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
  const Json message = {{"id", "msg_2"},         {"type", "message"},
                        {"role", "assistant"},   {"status", "completed"},
                        {"content", Json::array({std::move(part)})}};
  return http_json_answer(responses_body("completed", Json::array({message})).dump());
}

// Asks for thoughts to be included. The second turn sets only a level, so it does not ask for them
// again.
Json first_turn(const std::string& level) {
  return {{"contents", Json::array({kQuestion})},
          {"tools", kTools},
          {"generationConfig", {{"thinkingConfig", {{"thinkingLevel", level}, {"includeThoughts", true}}}}}};
}

// For the Anthropic model, streamed, this gives
// /v1beta/models/anthropic/claude-sonnet-5-5:streamGenerateContent?alt=sse. The model's slash
// stays unescaped in the path.
std::string action_path(const std::string& model, bool streamed) {
  return "/v1beta/models/" + model + (streamed ? ":streamGenerateContent?alt=sse" : ":generateContent");
}

// Each round scripts two upstream answers, gathers the model's parts from the first turn, sends
// them back unchanged in a second one, and then inspects what the upstream received.
class GeminiReasoningReplayBinary : public corvane::test_support::ScriptedUpstreamProxy {
 protected:
  void SetUp() override {
    // Both providers point at the same mock and base path, so the scripted answers decide which
    // wire format is played, and a script must fit the model asked for.
    start({"ANTHROPIC_API_KEY=a-test", "CORVANE_ANTHROPIC_BASE_URL=" + upstream_url("/v1"), "OPENAI_API_KEY=o-test",
           "CORVANE_OPENAI_BASE_URL=" + upstream_url("/v1")});
  }

  // The model's parts as the client library gathers them: the whole answer's parts, or every streamed part but the
  // text pieces, in order.
  std::vector<Json> answer_parts(const std::string& model, const Json& request, bool streamed) {
    const auto reply = post(action_path(model, streamed), request.dump());
    if (!reply) {
      // An ASSERT macro needs a function that returns void, so the failure is recorded by hand and
      // an empty list returned. The size check in expect_empty_thought_then_call then fails as
      // well.
      ADD_FAILURE() << "no reply";
      return {};
    }
    EXPECT_EQ(reply->status, 200) << reply->body;
    std::vector<Json> bodies;
    if (streamed) {
      // A stream gives one body per event and a whole answer gives exactly one, so the loop below
      // can treat both alike.
      bodies = event_data_of(reply->body);
    } else {
      bodies.push_back(Json::parse(reply->body, nullptr, false));
    }
    std::vector<Json> parts;
    for (const Json& body : bodies) {
      const Json* found = nullptr;
      if (body.is_object() && body.contains("candidates")) {
        found = &body["candidates"][0]["content"]["parts"];
      }
      // A body without a parts array is recorded as a failure, but the loop goes on, so the
      // remaining parts still show up in later messages.
      if (found == nullptr || !found->is_array()) {
        ADD_FAILURE() << "no parts in " << body;
        continue;
      }
      // Parts are appended in arrival order without merging or dropping any, empty thoughts
      // included. Dropping one would also lose the signature it carries.
      for (const Json& part : *found) parts.push_back(part);
    }
    return parts;
  }

  // The second turn as the client sends it: the question, the model's parts unchanged, the function's answer.
  Json second_turn(const std::vector<Json>& parts) {
    // The function is identified by name alone. The call id the upstream expects has to be
    // restored on the proxy's side.
    Json answer = {{"role", "user"},
                   {"parts", {{{"functionResponse", {{"name", "get_weather"}, {"response", {{"sky", "clear"}}}}}}}}};
    // The parts go back exactly as received, signature included, since that is what lets the proxy
    // put the reasoning back.
    Json model_turn = {{"role", "model"}, {"parts", parts}};
    return {{"contents", {kQuestion, model_turn, answer}}, {"tools", kTools},
            {"generationConfig", {{"thinkingConfig", {{"thinkingLevel", "high"}}}}}};
  }

  // An empty thought followed by the call: what a reasoning block without text must give the client.
  static void expect_empty_thought_then_call(const std::vector<Json>& parts) {
    // Guards the indexing below. A fatal failure here leaves only this helper, and the calling
    // round carries on.
    ASSERT_EQ(parts.size(), 2u) << Json(parts);
    // The default "-" makes a missing text member fail, since only a text that is present and
    // empty matches.
    EXPECT_EQ(parts[0].value("text", "-"), "") << parts[0];
    EXPECT_EQ(parts[0].value("thought", false), true) << parts[0];
    // The signature must have the proxy's own prefix. The upstream's raw values, sealed-1 and
    // enc-1, would not pass.
    EXPECT_TRUE(parts[0].value("thoughtSignature", "").starts_with("cvr_")) << parts[0];
    EXPECT_EQ(parts[1]["functionCall"]["name"], "get_weather") << parts[1];
    EXPECT_EQ(parts[1]["functionCall"]["args"], Json::parse(R"({"city":"Paris"})")) << parts[1];
  }

  // Anthropic answers [redacted_thinking, tool_use]; the client's next turn must give the upstream that block first.
  void anthropic_round(bool streamed) {
    // Both rounds of a test share one upstream, and its recorded requests add up. The first round
    // starts at 0 and the second at 2, so every index below is relative to this.
    const std::size_t before = upstream.requests().size();
    // Two answers for two turns, in the order they are asked for. Only the first one varies with
    // streaming.
    script({streamed ? anthropic_streamed() : anthropic_whole(), anthropic_text("Clear in Paris.")});
    const std::vector<Json> parts = answer_parts(kAnthropicModel, first_turn("high"), streamed);
    expect_empty_thought_then_call(parts);

    // The second turn is always sent whole: streaming matters only for how the reasoning reached
    // the client.
    const auto reply = post(action_path(kAnthropicModel, false), second_turn(parts).dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    const auto bodies = upstream_bodies();
    ASSERT_EQ(bodies.size(), before + 2);
    EXPECT_TRUE(bodies[before].contains("thinking")) << bodies[before];
    const Json& messages = bodies[before + 1]["messages"];
    // The question, the assistant's turn and the tool result. An extra message would mean that the
    // assistant's turn had been split.
    ASSERT_EQ(messages.size(), 3u) << messages;
    const Json& assistant = messages[1];
    EXPECT_EQ(assistant["role"], "assistant") << assistant;
    ASSERT_EQ(assistant["content"].size(), 2u) << assistant;
    // Compares the whole block, so both the type and the sealed data must come back unaltered.
    EXPECT_EQ(assistant["content"][0], kRedacted) << assistant;
    EXPECT_EQ(assistant["content"][1]["type"], "tool_use") << assistant;
    EXPECT_EQ(assistant["content"][1]["id"], "toolu_1") << assistant;
    // The result must point at the same id as the replayed call, although the client never named
    // it in its function response.
    EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "toolu_1") << messages[2];
  }

  // Responses answers a reasoning item with only its encrypted content and a call; the next turn replays the item.
  void responses_round(bool streamed) {
    const std::size_t before = upstream.requests().size();
    script({streamed ? responses_streamed() : responses_whole(), responses_text("Clear in Paris.")});
    const std::vector<Json> parts = answer_parts(kResponsesModel, first_turn("high"), streamed);
    expect_empty_thought_then_call(parts);

    const auto reply = post(action_path(kResponsesModel, false), second_turn(parts).dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    const auto bodies = upstream_bodies();
    ASSERT_EQ(bodies.size(), before + 2);
    // The model's turn comes back as the upstream gave it: the reasoning item, then the call, after the question.
    const Json& input = bodies[before + 1]["input"];
    // Positions are collected by type rather than fixed, so the check allows other items in the
    // input but insists on exactly one reasoning item and one call.
    std::vector<std::size_t> reasoning_at;
    std::vector<std::size_t> call_at;
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (input[i].value("type", "") == "reasoning") reasoning_at.push_back(i);
      if (input[i].value("type", "") == "function_call") call_at.push_back(i);
    }
    ASSERT_EQ(reasoning_at.size(), 1u) << input;
    ASSERT_EQ(call_at.size(), 1u) << input;
    EXPECT_EQ(input[0]["role"], "user") << input;
    EXPECT_GT(reasoning_at[0], 0u) << input;
    // The reasoning must come before the call it led to. It need not be directly adjacent for this
    // check.
    EXPECT_LT(reasoning_at[0], call_at[0]) << input;
    EXPECT_EQ(input[reasoning_at[0]]["encrypted_content"], "enc-1") << input;
    // The item's id has to survive along with its encrypted content, although the client saw
    // neither as a field of its own.
    EXPECT_EQ(input[reasoning_at[0]]["id"], "rs_1") << input;
    EXPECT_EQ(input[call_at[0]]["call_id"], "call_1") << input;
    // The function's result closes the input, after the call it answers.
    EXPECT_EQ(input.back()["type"], "function_call_output") << input;
  }
};

TEST_F(GeminiReasoningReplayBinary, ARedactedAnthropicBlockComesBackFirstInTheToolTurn) {
  // Both forms run against the same proxy, so the second round also shows that nothing left over
  // from the first disturbs it. The trace tells which form failed.
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    anthropic_round(streamed);
  }
}

TEST_F(GeminiReasoningReplayBinary, AnEncryptedOnlyReasoningItemIsReplayedBeforeItsCall) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    responses_round(streamed);
  }
}

// The official library's enum writes the levels in upper case; an unknown level is still refused before any
// upstream call.
TEST_F(GeminiReasoningReplayBinary, ThinkingLevelsAsTheLibraryWritesThem) {
  struct Case {
    const char* level;
    int status;
    Json effort;  // the upstream's reasoning effort, null for none
  };
  // Case does not matter on the way in, and the upstream gets lower case. The unspecified level is
  // accepted but must send no effort at all, which differs from the unknown level, refused with a
  // 400.
  const std::vector<Case> cases = {
      {"HIGH", 200, "high"},
      {"Low", 200, "low"},
      {"THINKING_LEVEL_UNSPECIFIED", 200, nullptr},
      {"EXTREME", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const std::size_t before = upstream.requests().size();
    // A refused request never reaches the upstream, so no answer is scripted for it. A leftover
    // one would be there for a later case.
    if (c.status == 200) script({responses_text("ok")});
    const Json request = {{"contents", Json::array({kQuestion})},
                          {"generationConfig", {{"thinkingConfig", {{"thinkingLevel", c.level}}}}}};
    const auto reply = post(action_path(kResponsesModel, false), request.dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    const auto bodies = upstream_bodies();
    if (c.status != 200) {
      // The message repeats the level exactly as the client wrote it, without changing its case.
      EXPECT_EQ(Json::parse(reply->body, nullptr, false)["error"]["message"],
                std::string("unsupported thinkingLevel: ") + c.level)
          << reply->body;
      // An unchanged count proves that the refusal came before any upstream call.
      EXPECT_EQ(bodies.size(), before);
      continue;
    }
    ASSERT_EQ(bodies.size(), before + 1);
    // The pointer lookup gives null when the effort or the whole reasoning member is absent, so
    // the same comparison covers the case that expects none.
    const Json effort = bodies.back().value("/reasoning/effort"_json_pointer, Json());
    EXPECT_EQ(effort, c.effort) << bodies.back();
  }
}

}  // namespace CORVANE_UNITY_ID
