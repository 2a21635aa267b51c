/*
 * Feeds stream events of several wire formats through the reasoning pass and checks the chat
 * completion chunks that come out. The scope helpers fix provider, model and wire; run hands an
 * event, with or without an adapter chunk, to normalize_stream_reasoning and parses what is to be
 * sent. An origin holds the moment it was stamped, which no test can predict, so deltas_of checks
 * that member and removes it, and origin_of builds the matching origin without it. Whole deltas
 * can then be compared exactly. The chat tests go through chat_event and run_chat, where the event
 * is its own chunk.
 */
#include "reasoning/stream_normalize.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::ReplayScope;
using model::WireFormat;
using nlohmann::json;

// The whole-event budget test and the single-charge test both compare errors by this exact text,
// so rewording the message in the code under test breaks both.
constexpr const char* kMetadataError = "upstream derived response metadata exceeds limit";

// ChargeBlockMetadata counts on the lengths of these two names, 9 and 17 bytes, so a change to the
// provider or model here changes its expected totals.
ReplayScope anthropic() {
  return ReplayScope{"anthropic", "claude-sonnet-4-5", WireFormat::anthropic_messages, model::ModelFamily::claude,
                     std::nullopt};
}
ReplayScope responses(std::string provider = "openai") {
  return ReplayScope{std::move(provider), "gpt-5", WireFormat::openai_responses, model::ModelFamily::gpt,
                     std::string("sha256:acc")};
}
ReplayScope chat() { return ReplayScope{"openrouter", "vendor/m", WireFormat::openai_chat, std::nullopt, std::nullopt}; }
ReplayScope gemini() {
  return ReplayScope{"gemini", "gemini-2.5-pro", WireFormat::google_generate_content, model::ModelFamily::gemini,
                     std::nullopt};
}

// The origin every block of an event made under `scope` carries, without its moment.
json origin_of(const ReplayScope& scope) {
  json origin = model::reasoning_origin_to_json(gateway::stamp_origin(scope));
  origin.erase("received_at");
  return origin;
}

// The chunk sent, parsed; null when nothing is sent.
json run(const ReplayScope& scope, const json& event, std::optional<std::string> chunk = std::nullopt) {
  auto result = normalize_stream_reasoning(scope, event, std::move(chunk));
  EXPECT_TRUE(result) << result.error().display();
  // The outer result is success or error, the inner optional is whether anything is sent. An error
  // also comes back as null, but the expectation above has failed by then, so a test that expects
  // null can't pass by mistake.
  if (!result || !*result) return nullptr;
  return json::parse(**result);
}

// The chunk's reasoning deltas with each origin's moment checked and then removed.
json deltas_of(const json& chunk, std::size_t choice = 0) {
  // A delta without reasoning gives an empty array, while a missing choice or delta throws and
  // fails the test. The value is a copy, so removing members below leaves the caller's chunk
  // whole.
  json deltas = chunk.at("choices").at(choice).at("delta").value("reasoning", json::array());
  for (json& delta : deltas) {
    EXPECT_TRUE(delta["origin"]["received_at"].is_string()) << delta;
    delta["origin"].erase("received_at");
  }
  return deltas;
}

// The chunk expected when the adapter supplied none: one choice at index 0 with a null finish
// reason. EventsWithoutReasoningAreToldWithoutThePass also hands it in as the adapter's chunk.
json skeleton(const std::string& model, json delta) {
  return {{"object", "chat.completion.chunk"},
          {"model", model},
          {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}}})}};
}

// A block start is sent even though its text and signature are empty. The delta keeps both empty
// strings, holds the whole block as payload and is marked replace, and its index is the event's 2
// instead of a position in the list.
TEST(StreamReasoning, AnthropicThinkingStartStandsForTheWholeBlock) {
  const json block = {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}};
  const json chunk = run(anthropic(), {{"type", "content_block_start"}, {"index", 2}, {"content_block", block}});
  const json expected_delta = {{"index", 2},       {"kind", "text"},   {"origin", origin_of(anthropic())},
                               {"payload", block}, {"replace", true},  {"signature", ""},
                               {"text", ""}};
  json sent = chunk;
  // Only the reasoning list is swapped for its version without moments, so the comparison also
  // covers the rest of the chunk: object, model, choice index and finish reason, with no extra
  // members.
  sent["choices"][0]["delta"]["reasoning"] = deltas_of(chunk);
  EXPECT_EQ(sent, skeleton("claude-sonnet-4-5", {{"reasoning", json::array({expected_delta})}}));
}

TEST(StreamReasoning, AnthropicPiecesAndOtherEvents) {
  const ReplayScope scope = anthropic();
  const json thinking = run(scope, {{"type", "content_block_delta"},
                                    {"index", 1},
                                    {"delta", {{"type", "thinking_delta"}, {"thinking", "abc"}}}});
  EXPECT_EQ(deltas_of(thinking),
            json::array({{{"index", 1}, {"kind", "text"}, {"origin", origin_of(scope)}, {"text", "abc"}}}));

  const json signature = run(scope, {{"type", "content_block_delta"},
                                     {"index", 1},
                                     {"delta", {{"type", "signature_delta"}, {"signature", "S"}}}});
  EXPECT_EQ(deltas_of(signature),
            json::array({{{"index", 1}, {"kind", "text"}, {"origin", origin_of(scope)}, {"signature", "S"}}}))
      << "a signature piece carries no text";

  // A text block, a text delta, a stop, a message event: nothing to send without an adapter chunk.
  for (const json& event : {json{{"type", "content_block_start"}, {"index", 0},
                                 {"content_block", {{"type", "text"}, {"text", ""}}}},
                            json{{"type", "content_block_delta"}, {"index", 0},
                                 {"delta", {{"type", "text_delta"}, {"text", "hi"}}}},
                            json{{"type", "content_block_stop"}, {"index", 1}}, json{{"type", "message_start"}},
                            json{{"type", 5}}, json::array()}) {
    // The last two events have a numeric type and no object at all; both must count as carrying
    // nothing rather than raise an error.
    EXPECT_EQ(run(scope, event), nullptr) << event;
  }

  // The adapter's text chunk goes out as it came, less any flat reasoning members.
  const json text_chunk = {{"object", "chat.completion.chunk"},
                           {"model", "claude-sonnet-4-5"},
                           {"choices", {{{"index", 0}, {"delta", {{"content", "hi"}, {"reasoning_content", "r"}}},
                                         {"finish_reason", nullptr}}}}};
  // The event adds no reasoning here, yet the chunk still passes through the stripping step, so
  // reasoning_content goes while content, model and finish_reason stay.
  const json sent = run(scope,
                        {{"type", "content_block_delta"}, {"index", 0},
                         {"delta", {{"type", "text_delta"}, {"text", "hi"}}}},
                        text_chunk.dump());
  json expected = text_chunk;
  expected["choices"][0]["delta"].erase("reasoning_content");
  EXPECT_EQ(sent, expected);
}

TEST(StreamReasoning, ResponsesDeltasAndWholeItems) {
  const ReplayScope scope = responses();
  const json piece = run(scope, {{"type", "response.reasoning_summary_text.delta"},
                                 {"output_index", 0},
                                 {"item_id", "rs_1"},
                                 {"delta", "abc"}});
  EXPECT_EQ(deltas_of(piece), json::array({{{"index", 0}, {"item_id", "rs_1"}, {"kind", "text"},
                                            {"origin", origin_of(scope)}, {"text", "abc"}}}));

  // A delta that is not a string still yields a piece, with empty text, and item_id is left out
  // because the event has none.
  const json no_text = run(scope, {{"type", "response.reasoning_text.delta"}, {"output_index", 4}, {"delta", 7}});
  EXPECT_EQ(deltas_of(no_text),
            json::array({{{"index", 4}, {"kind", "text"}, {"origin", origin_of(scope)}, {"text", ""}}}));

  const json item = {{"type", "reasoning"}, {"id", "rs_2"}, {"summary", {{{"type", "summary_text"}, {"text", "s"}}}}};
  const json message = {{"type", "message"}, {"content", json::array()}};
  // The event has no output_index, so the index is the item's position in output: the message
  // takes 0 and the reasoning item 1. Skipping the message must not renumber what follows.
  const json completed =
      run(scope, {{"type", "response.completed"}, {"response", {{"output", json::array({message, item})}}}});
  EXPECT_EQ(deltas_of(completed), json::array({{{"index", 1},
                                                {"item_id", "rs_2"},
                                                {"kind", "text"},
                                                {"origin", origin_of(scope)},
                                                {"payload", item},
                                                {"replace", true},
                                                {"text", "s"}}}));

  // Here the event names the position itself, so the index is 3 although only one item is given.
  const json done = run(scope, {{"type", "response.output_item.done"}, {"output_index", 3}, {"item", item}});
  EXPECT_EQ(deltas_of(done).at(0).at("index"), 3);
  EXPECT_EQ(deltas_of(done).at(0).at("replace"), true);

  // A message item, or a completed answer without reasoning, has no reasoning to add.
  EXPECT_EQ(run(scope, {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", message}}), nullptr);
  EXPECT_EQ(run(scope, {{"type", "response.incomplete"}, {"response", {{"output", json::array({message})}}}}),
            nullptr);
}

// The index handed to reasoning_delta_to_json may be a number or text. Text doubles as item_id
// when the block came over the Responses wire and has no id of its own.
TEST(StreamReasoning, ResponsesBlockTakesATextIndexAsItsItemId) {
  const model::ReasoningBlock from_responses = model::reasoning_block_from_text("t", gateway::stamp_origin(responses()));
  EXPECT_EQ(reasoning_delta_to_json(from_responses, "rs_9", false).at("item_id"), "rs_9");
  EXPECT_EQ(reasoning_delta_to_json(from_responses, "rs_9", false).at("index"), "rs_9");
  EXPECT_FALSE(reasoning_delta_to_json(from_responses, 2, false).contains("item_id"));
  EXPECT_FALSE(reasoning_delta_to_json(from_responses, "rs_9", false).contains("replace"));

  model::ReasoningBlock with_id = from_responses;
  with_id.item_id = "rs_1";
  EXPECT_EQ(reasoning_delta_to_json(with_id, "rs_9", true).at("item_id"), "rs_1");
  EXPECT_EQ(reasoning_delta_to_json(with_id, "rs_9", true).at("replace"), true);

  // With a chat origin the same text index gives no item_id, so the fallback depends on the origin
  // stored in the block.
  const model::ReasoningBlock from_chat = model::reasoning_block_from_text("t", gateway::stamp_origin(chat()));
  EXPECT_FALSE(reasoning_delta_to_json(from_chat, "rs_9", false).contains("item_id"));
}

// For the chat wire the adapter's chunk is the event as received.
json chat_event(json deltas, json extra = json::object()) {
  json event = {{"object", "chat.completion.chunk"}, {"model", "vendor/m"}, {"choices", json::array()}};
  std::size_t i = 0;
  for (json& delta : deltas) {
    event["choices"].push_back({{"index", i++}, {"delta", std::move(delta)}, {"finish_reason", nullptr}});
  }
  // Extra members go in last, so one named choices or model would replace what was built above.
  for (auto& [name, value] : extra.items()) event[name] = value;
  return event;
}

json run_chat(const json& event) { return run(chat(), event, event.dump()); }

TEST(StreamReasoning, ChatDeltasPerChoice) {
  // The detail's own index 3 becomes the delta's index, though the detail is at position 0 in its
  // list.
  const json detail = {{"type", "reasoning.text"}, {"text", "t"}, {"index", 3}};
  const json listed = run_chat(chat_event(json::array({{{"reasoning_details", json::array({detail})}}})));
  EXPECT_EQ(deltas_of(listed), json::array({{{"index", 3},
                                             {"kind", "text"},
                                             {"origin", origin_of(chat())},
                                             {"payload", detail},
                                             {"source_field", "reasoning_details"},
                                             {"text", "t"}}}));

  // A flat string has no index of its own and gets 0. source_field records which member it came
  // from, and no payload is added.
  const json flat = run_chat(chat_event(json::array({{{"content", "c"}, {"reasoning_content", "abc"}}})));
  EXPECT_EQ(deltas_of(flat), json::array({{{"index", 0},
                                           {"kind", "text"},
                                           {"origin", origin_of(chat())},
                                           {"source_field", "reasoning_content"},
                                           {"text", "abc"}}}));
  EXPECT_FALSE(flat["choices"][0]["delta"].contains("reasoning_content"));
  EXPECT_EQ(flat["choices"][0]["delta"]["content"], "c");

  // Text then redacted: positions 0 and 1. The second choice reads the event's second choice.
  const json two = run_chat(chat_event(json::array(
      {{{"content", "a"}}, {{"reasoning", "r"}, {"redacted_reasoning_content", "x"}}})));
  EXPECT_FALSE(two["choices"][0]["delta"].contains("reasoning"));
  const json second = deltas_of(two, 1);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["index"], 0);
  EXPECT_EQ(second[0]["source_field"], "reasoning");
  EXPECT_EQ(second[1]["index"], 1);
  EXPECT_EQ(second[1]["kind"], "redacted");
  EXPECT_EQ(second[1]["origin"], second[0]["origin"]);
}

TEST(StreamReasoning, ChatChunksWorthSending) {
  struct Case {
    const char* what;
    json event;
    json sent;  // null: nothing
  };
  const json call = {{"index", 0}, {"id", "c1"}, {"function", {{"name", "f"}, {"arguments", "{"}}}};
  // Each row fixes whether an event is sent and what is left of it. Tool-call pieces are stripped,
  // so alone they leave an empty delta and nothing goes out, while content beside them survives.
  // For usage the member's presence decides, not its value: even null usage with no choices is
  // sent.
  const Case cases[] = {
      {"only tool-call pieces", chat_event(json::array({{{"tool_calls", json::array({call})}}})), nullptr},
      {"empty delta", chat_event(json::array({json::object()})), nullptr},
      {"no choices", chat_event(json::array()), nullptr},
      {"usage with empty deltas", chat_event(json::array({json::object()}), {{"usage", {{"prompt_tokens", 1}}}}),
       chat_event(json::array({json::object()}), {{"usage", {{"prompt_tokens", 1}}}})},
      {"null usage", chat_event(json::array(), {{"usage", nullptr}}), chat_event(json::array(), {{"usage", nullptr}})},
      {"content beside tool calls", chat_event(json::array({{{"content", "x"}, {"tool_calls", json::array({call})}}})),
       chat_event(json::array({{{"content", "x"}}}))},
  };
  for (const Case& c : cases) EXPECT_EQ(run_chat(c.event), c.sent) << c.what;

  // A finish reason on any choice is worth sending.
  json finishing = chat_event(json::array({json::object(), json::object()}));
  // Both deltas stay empty, so the second choice's finish reason alone keeps the chunk, and the
  // first choice goes out with it.
  finishing["choices"][1]["finish_reason"] = "stop";
  EXPECT_EQ(run_chat(finishing), finishing);
}

TEST(StreamReasoning, GeminiThoughtPartsKeepTheirPosition) {
  const json event = {
      {"candidates",
       {{{"content", {{"parts", {{{"text", "answer"}}, {{"text", "thinking"}, {"thought", true}}}}}}}}}};
  // The index counts all parts of the content, not just thoughts: the answer is part 0, so the
  // thought is 1. The answer text does not appear among the reasoning deltas.
  const json sent = run(gemini(), event);
  EXPECT_EQ(deltas_of(sent),
            json::array({{{"index", 1}, {"kind", "text"}, {"origin", origin_of(gemini())}, {"text", "thinking"}}}));
}

TEST(StreamReasoning, OtherWiresSendOnlyWhatTheFirstChoiceCarries) {
  const json thinking = {{"type", "content_block_delta"},
                         {"index", 0},
                         {"delta", {{"type", "thinking_delta"}, {"thinking", "abc"}}}};
  // Without a delta at the first choice the deltas have nowhere to go; the finish reason is still sent.
  const json finishing = {{"choices", {{{"index", 0}, {"finish_reason", "stop"}}}}};
  EXPECT_EQ(run(anthropic(), thinking, finishing.dump()), finishing);
  const json bare = {{"choices", {{{"index", 0}}}}};
  EXPECT_EQ(run(anthropic(), thinking, bare.dump()), nullptr);
  // Tool-call pieces go from every choice.
  const json calls = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", json::array()}}}}}}};
  EXPECT_EQ(run(anthropic(), {{"type", "ping"}}, calls.dump()), nullptr);
  const json usage = {{"usage", {{"output_tokens", 2}}}, {"choices", json::array()}};
  EXPECT_EQ(run(anthropic(), {{"type", "message_delta"}}, usage.dump()), usage);
}

// An event the pass is told carries no reasoning gets nothing from it: a stand-in chunk it is given explicitly (the
// one it would make) is dropped, and a chunk carrying nothing it strips comes back unchanged; an event that may
// carry reasoning is told so.
TEST(StreamReasoning, EventsWithoutReasoningAreToldWithoutThePass) {
  struct Row {
    ReplayScope scope;
    const char* event;
    bool may_carry;
  };
  // Reasoning inside message_start or response.created does not count. For block starts and
  // finished items the content decides: redacted_thinking needs data, and
  // response.output_item.done needs a reasoning item. response.completed is true even with an
  // empty output, as are the chat and Gemini rows with empty lists, so true means the event must
  // be looked at, not that it yields a delta.
  const std::vector<Row> rows = {
      {anthropic(), R"({"type":"message_start","message":{"id":"m","content":[{"type":"thinking","thinking":"t"}]}})", false},
      {anthropic(), R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", false},
      {anthropic(), R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})", false},
      {anthropic(), R"({"type":"content_block_start","index":2,"content_block":{"type":"redacted_thinking"}})", false},
      {anthropic(), R"({"type":"content_block_start","index":2,"content_block":{"type":"redacted_thinking","data":"ZA=="}})", true},
      {anthropic(), R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})", true},
      {anthropic(), R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})", false},
      {anthropic(), R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})", false},
      {anthropic(), R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"x"}})", true},
      {anthropic(), R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})", true},
      {anthropic(), R"({"type":"content_block_stop","index":0})", false},
      {anthropic(), R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})", false},
      {anthropic(), R"({"type":"message_stop"})", false},
      {anthropic(), R"({"index":0})", false},
      {responses(), R"({"type":"response.created","response":{"id":"r","output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"w"}]}]}})", false},
      {responses(), R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs","summary":[]}})", false},
      {responses(), R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[]}})", false},
      {responses(), R"({"type":"response.content_part.done","output_index":0,"part":{"type":"reasoning_text","text":"w"}})", false},
      {responses(), R"({"type":"response.output_text.done","output_index":0,"text":"x"})", false},
      {responses(), R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"w"}]}})", true},
      {responses(), R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"w"})", true},
      {responses(), R"({"type":"response.completed","response":{"output":[]}})", true},
      {chat(), R"({"choices":[]})", true},
      {gemini(), R"({"candidates":[]})", true},
  };
  for (const Row& row : rows) {
    const json event = json::parse(row.event);
    EXPECT_EQ(stream_event_may_carry_reasoning(row.scope.wire, event), row.may_carry) << row.event;
    // The chunk checks below hold for events without reasoning only; a true row could have deltas
    // added to its chunk.
    if (row.may_carry) continue;
    // This entry point takes the chunk as parsed JSON instead of text. An empty delta with a null
    // finish reason carries nothing, so the result is a success holding no chunk.
    auto dropped = normalize_stream_reasoning_chunk(row.scope, event, skeleton(row.scope.model, json::object()));
    ASSERT_TRUE(dropped) << row.event;
    EXPECT_FALSE(*dropped) << row.event;
    // An empty content string with a role is still worth sending, unlike the empty delta above, so
    // the chunk that opens an answer is not lost.
    const json opening = skeleton(row.scope.model, {{"content", ""}, {"role", "assistant"}});
    auto kept = normalize_stream_reasoning_chunk(row.scope, event, opening);
    ASSERT_TRUE(kept && *kept) << row.event;
    EXPECT_EQ(**kept, opening) << row.event;
  }
}

TEST(StreamReasoning, SkeletonNamesTheChatgptModel) {
  const json event = {{"type", "response.reasoning_summary_text.delta"}, {"output_index", 0}, {"delta", "x"}};
  // The provider must be exactly chatgpt for the model to get the prefix; chatgpt-like shows that
  // a shared beginning is not enough.
  EXPECT_EQ(run(responses("chatgpt"), event)["model"], "chatgpt/gpt-5");
  EXPECT_EQ(run(responses("openai"), event)["model"], "gpt-5");
  EXPECT_EQ(run(responses("chatgpt-like"), event)["model"], "gpt-5");
}

TEST(StreamReasoning, ChunkTextThatIsNotJsonIsTheJsonError) {
  // Called directly because run would fail on the error. The ping event holds no reasoning, but
  // the chunk text is parsed all the same, so the broken text is reported instead of passed on.
  const auto result = normalize_stream_reasoning(anthropic(), json{{"type", "ping"}}, std::string("{"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GatewayError::Kind::Json);
}

TEST(StreamReasoning, EachEventHasItsOwnBudget) {
  // Each thought part costs 4 items and the origin 1: 1023 parts are 4093 items, 1024 are 4097.
  const auto parts_event = [](std::size_t count) {
    json parts = json::array();
    for (std::size_t i = 0; i < count; ++i) parts.push_back({{"text", "t"}, {"thought", true}});
    return json{{"candidates", {{{"content", {{"parts", std::move(parts)}}}}}}};
  };
  // By the counts above, the item limit is at least 4093 and below 4097, so one more part tips the
  // event over.
  const auto fits = normalize_stream_reasoning(gemini(), parts_event(1023), std::nullopt);
  ASSERT_TRUE(fits) << fits.error().display();
  const auto over = normalize_stream_reasoning(gemini(), parts_event(1024), std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), GatewayError::stream(kMetadataError));
  // The allowance is per event: the same event again fits again.
  EXPECT_TRUE(normalize_stream_reasoning(gemini(), parts_event(1023), std::nullopt));
}

TEST(StreamReasoning, EachEventHasItsOwnOrigin) {
  const ReplayScope scope = responses();
  const json item = {{"type", "reasoning"}, {"id", "rs"}, {"encrypted_content", "E"}};
  // The same item twice gives two blocks in one event, which shows that the stamp is taken once
  // per event and not once per block.
  const json event = {{"type", "response.completed"}, {"response", {{"output", json::array({item, item})}}}};
  const json first = run(scope, event);
  // received_at must differ between the two runs, so the pause has to be longer than the step of
  // the written timestamp; without it both could fall on the same value.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const json second = run(scope, event);
  const json& a = first["choices"][0]["delta"]["reasoning"];
  const json& b = second["choices"][0]["delta"]["reasoning"];
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["origin"], a[1]["origin"]) << "one origin for every block of an event";
  EXPECT_NE(a[0]["origin"]["received_at"], b[0]["origin"]["received_at"]);
}

TEST(ChargeBlockMetadata, ChargesTwiceTheTextScopeAndBlock) {
  // Scope length: 9 + 17, no account.
  streaming::MetadataBudget budget = streaming::chunk_metadata_budget(true);
  ASSERT_TRUE(charge_block_metadata(anthropic(), budget, 3));
  // Provider and model length 26, plus 3 of text, plus a fixed 1081 make 1110, charged twice: 2220
  // bytes.
  EXPECT_EQ(budget.used_bytes, 2u * (26 + 3 + 1081));
  EXPECT_EQ(budget.used_items, 4u);

  // Adding 26 and 1081 to this length would wrap a 64-bit sum round to 1006, which looks cheap.
  // The charge must notice the overflow and refuse.
  const auto overflow = charge_block_metadata(anthropic(), budget, UINT64_MAX - 100);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), GatewayError::stream(kMetadataError));
  EXPECT_EQ(budget.used_bytes, 2u * (26 + 3 + 1081)) << "a refused charge changes nothing";

  streaming::MetadataBudget answer = streaming::chunk_metadata_budget(false);
  // Even with no text the charge is 2 * (26 + 1081) = 2214 bytes, well over 100, so the limit
  // alone causes the refusal.
  answer.max_bytes = 100;
  const auto refused = charge_block_metadata(anthropic(), answer, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GatewayError::Kind::ProviderError);
  EXPECT_EQ(refused.error().status, 502);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
