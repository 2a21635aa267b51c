/*
 * Checks how reasoning from a provider's raw reply is moved into the chat-shaped answer.
 * normalize_response_reasoning reads the upstream body according to the scope's wire format and
 * edits the answer in place: a message's loose reasoning members give way to a `reasoning` array
 * of typed blocks, and string thought signatures on tool calls become objects that carry an
 * origin. normalize_tool_call_signatures is also called alone, to pin its exact charges. Both
 * charge a MetadataBudget passed by reference and fail once it is exceeded, while an OriginSlot
 * carries the origin from one call to the next so that it is paid for once.
 */
#include "reasoning/answer_reasoning.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using gateway::GatewayError;
using gateway::ReplayScope;
using model::ReasoningBlock;
using model::ReasoningKind;
using streaming::MetadataBudget;
using Json = nlohmann::json;

constexpr std::uint64_t kNoLimit = UINT64_MAX;

// Provider of 9 bytes and model of 8, no account: scope length 17.
ReplayScope scope_on(model::WireFormat wire, std::optional<model::ModelFamily> family = model::ModelFamily::claude) {
  // Provider and model stay the same whatever the wire, so tests vary only the wire and the
  // family. Changing either name changes the 17 used in the byte sums of the charge test.
  return ReplayScope{"anthropic", "claude-x", wire, family, std::nullopt};
}

// Both used counters start at zero and both limits are at the maximum. The final false selects
// whole-answer mode, in which failures are ProviderError and not Stream.
MetadataBudget unlimited() { return MetadataBudget{0, 0, kNoLimit, kNoLimit, false}; }

// Wraps a message as the single choice of a chat completion. The extra pair of braces after
// "choices" makes an array with one object in it.
Json one_choice(Json message) {
  return Json{{"id", "a1"}, {"object", "chat.completion"}, {"choices", {{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}}}}};
}

// Parses the message's `reasoning` array back into blocks. A missing array throws from at(), which
// fails the test; an element that does not parse is reported and left out, so the size checks in
// the callers fail too.
std::vector<ReasoningBlock> blocks_of(const Json& message) {
  std::vector<ReasoningBlock> blocks;
  for (const auto& element : message.at("reasoning")) {
    auto block = model::reasoning_block_from_json(element);
    EXPECT_TRUE(block) << element.dump();
    if (block) blocks.push_back(std::move(*block));
  }
  return blocks;
}

// The ASSERT returns from this helper only, which is enough to keep error() from being read on a
// result that succeeded. The calling test goes on.
void expect_metadata_error(const std::expected<void, GatewayError>& result) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GatewayError::Kind::ProviderError);
  EXPECT_EQ(result.error().status, 502);
  EXPECT_EQ(result.error().text, "upstream derived response metadata exceeds limit");
}

// The thinking part becomes a block and the text part does not. The answer's own reasoning_content
// repeats the same "T" and is removed, so the reasoning is not given twice.
TEST(NormalizeResponseReasoning, AnthropicContentBecomesOneSignedTextBlock) {
  const ReplayScope scope = scope_on(model::WireFormat::anthropic_messages);
  const Json thinking = {{"type", "thinking"}, {"thinking", "T"}, {"signature", "S"}};
  const Json upstream = {{"content", {thinking, {{"type", "text"}, {"text", "hello"}}}}};
  Json answer = one_choice({{"role", "assistant"}, {"content", "hello"}, {"reasoning_content", "T"}});
  auto budget = unlimited();
  ASSERT_TRUE(normalize_response_reasoning(scope, upstream, answer, budget));

  const Json& message = answer["choices"][0]["message"];
  EXPECT_FALSE(message.contains("reasoning_content"));
  EXPECT_EQ(message["content"], "hello");
  const auto blocks = blocks_of(message);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].kind, ReasoningKind::text);
  EXPECT_EQ(blocks[0].text, "T");
  EXPECT_EQ(blocks[0].signature, "S");
  // The payload keeps the whole upstream part as it came, beside the text and signature taken out
  // of it.
  EXPECT_EQ(blocks[0].payload, thinking);
  EXPECT_EQ(blocks[0].source_field, std::nullopt);
  // An absent source field is left out of the JSON, not written as null.
  EXPECT_FALSE(message["reasoning"][0].contains("source_field"));
  EXPECT_EQ(blocks[0].origin.provider, "anthropic");
  EXPECT_EQ(blocks[0].origin.model, "claude-x");
  EXPECT_EQ(blocks[0].origin.wire, model::WireFormat::anthropic_messages);
  EXPECT_EQ(blocks[0].origin.family, model::ModelFamily::claude);
  // The charge is recorded even when no limit applies.
  EXPECT_GT(budget.used_bytes, 0u);
}

TEST(NormalizeResponseReasoning, ResponsesReasoningItemsOnly) {
  const ReplayScope scope = scope_on(model::WireFormat::openai_responses, model::ModelFamily::gpt);
  // Of three output items, only the one of type "reasoning" yields a block. The message is
  // ordinary output, and the "thinking" item is skipped on this wire although it is the type the
  // Anthropic test reads. The empty summary adds no second block.
  const Json upstream = Json::parse(
      R"({"output":[{"type":"message","content":[{"type":"output_text","text":"x"}]},
                    {"type":"reasoning","id":"rs_1","encrypted_content":"ENC","summary":[]},
                    {"type":"thinking","thinking":"not a Responses item"}]})");
  Json answer = one_choice({{"role", "assistant"}, {"content", "x"}});
  auto budget = unlimited();
  ASSERT_TRUE(normalize_response_reasoning(scope, upstream, answer, budget));
  const auto blocks = blocks_of(answer["choices"][0]["message"]);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].kind, ReasoningKind::encrypted);
  EXPECT_EQ(blocks[0].data, "ENC");
  EXPECT_EQ(blocks[0].item_id, "rs_1");
}

TEST(NormalizeResponseReasoning, ChatReadsTheRawMessageOfTheSameChoice) {
  const ReplayScope scope = scope_on(model::WireFormat::openai_chat, std::nullopt);
  const Json upstream = Json::parse(
      R"({"choices":[{"message":{"content":"a","reasoning_content":"abc"}},{"message":{"content":"b"}}]})");
  // Four choices face two upstream ones, to cover each way a choice can lack reasoning: its
  // upstream message has none (1), there is no upstream choice for it (2), or it has no message
  // itself (3). Only choice 0 gains a block.
  Json answer = Json::parse(
      R"({"choices":[{"index":0,"message":{"content":"a","reasoning_content":"abc"}},
                     {"index":1,"message":{"content":"b","reasoning":"left by the adapter"}},
                     {"index":2,"message":{"content":"c"}},
                     {"index":3}]})");
  auto budget = unlimited();
  ASSERT_TRUE(normalize_response_reasoning(scope, upstream, answer, budget));
  const auto blocks = blocks_of(answer["choices"][0]["message"]);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, "abc");
  // On the chat wire the block records which upstream member its text came from.
  EXPECT_EQ(blocks[0].source_field, "reasoning_content");
  EXPECT_FALSE(answer["choices"][0]["message"].contains("reasoning_content"));
  // No reasoning upstream: the members are still removed and no `reasoning` appears.
  EXPECT_EQ(answer["choices"][1]["message"], Json::parse(R"({"content":"b"})"));
  EXPECT_EQ(answer["choices"][2]["message"], Json::parse(R"({"content":"c"})"));
  EXPECT_EQ(answer["choices"][3], Json::parse(R"({"index":3})"));
}

TEST(NormalizeResponseReasoning, GeminiCandidatesPerChoiceShareOneOrigin) {
  const ReplayScope scope = scope_on(model::WireFormat::google_generate_content, model::ModelFamily::gemini);
  // Only parts marked as thoughts become blocks, so "answer one" does not. Each candidate feeds
  // the choice at its own position, and the second choice gains its block although its message
  // starts empty.
  const Json upstream = Json::parse(
      R"({"candidates":[{"content":{"parts":[{"text":"first","thought":true},{"text":"answer one"}]}},
                        {"content":{"parts":[{"text":"second","thought":true,"thoughtSignature":"G2"}]}}]})");
  Json answer = Json::parse(R"({"choices":[{"index":0,"message":{"content":"answer one"}},{"index":1,"message":{}}]})");
  auto budget = unlimited();
  ASSERT_TRUE(normalize_response_reasoning(scope, upstream, answer, budget));
  const auto first = blocks_of(answer["choices"][0]["message"]);
  const auto second = blocks_of(answer["choices"][1]["message"]);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].text, "first");
  EXPECT_EQ(second[0].text, "second");
  EXPECT_EQ(second[0].signature, "G2");
  EXPECT_EQ(first[0].origin, second[0].origin);
}

TEST(NormalizeResponseReasoning, ThoughtSignaturesTakeTheBlocksOrigin) {
  const ReplayScope scope = scope_on(model::WireFormat::anthropic_messages);
  const Json upstream = Json::parse(R"({"content":[{"type":"thinking","thinking":"T","signature":"S"}]})");
  // One call has a string signature and the other has none, so the test sees both the rewrite to
  // an object and that nothing is added to the second call.
  Json answer = one_choice(Json::parse(
      R"({"content":null,"tool_calls":[{"id":"c1","thought_signature":"abc","function":{"name":"f","arguments":"{}"}},
                                       {"id":"c2","function":{"name":"g","arguments":"{}"}}]})"));
  auto budget = unlimited();
  ASSERT_TRUE(normalize_response_reasoning(scope, upstream, answer, budget));
  const Json& message = answer["choices"][0]["message"];
  const Json& signature = message["tool_calls"][0]["thought_signature"];
  ASSERT_TRUE(signature.is_object());
  auto parsed = model::thought_signature_from_json(signature);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->data, "abc");
  EXPECT_EQ(parsed->origin, blocks_of(message)[0].origin);
  // The object holds the data and the origin and nothing more.
  EXPECT_EQ(signature.size(), 2u);
  EXPECT_FALSE(message["tool_calls"][1].contains("thought_signature"));
}

TEST(NormalizeResponseReasoning, FailuresOfTheAnswer) {
  const ReplayScope scope = scope_on(model::WireFormat::openai_chat, std::nullopt);
  // A null, a number and an object are each refused as a signature; none is skipped as if it were
  // absent. The upstream body is empty, so the failure can come only from the signature.
  for (const char* value : {"null", "7", R"({"data":"abc"})"}) {
    Json answer = one_choice({{"tool_calls", {{{"id", "c1"}, {"thought_signature", Json::parse(value)}}}}});
    auto budget = unlimited();
    expect_metadata_error(normalize_response_reasoning(scope, Json::object(), answer, budget));
  }
  // A reasoning block over the budget fails the whole answer.
  Json answer = one_choice({{"content", "x"}});
  const Json upstream = Json::parse(R"({"choices":[{"message":{"reasoning_content":"abc"}}]})");
  // The text is 3 bytes and the scope 17, which would fit in 100, so the charge must count more
  // than those characters.
  MetadataBudget tiny{0, 0, 100, kNoLimit, false};
  expect_metadata_error(normalize_response_reasoning(scope, upstream, answer, tiny));
}

TEST(NormalizeToolCallSignatures, ChargesTheSignatureThenTheOriginOnFirstUse) {
  const ReplayScope scope = scope_on(model::WireFormat::openai_chat, std::nullopt);
  // 2 x (3 + 17 + 945) bytes and 4 items, then 17 + 769 bytes and 1 item for the origin.
  constexpr std::uint64_t kSignatureBytes = 2 * (3 + 17 + 945);
  constexpr std::uint64_t kOriginBytes = 17 + 769;
  const Json message = Json::parse(R"({"tool_calls":[{"id":"c1","thought_signature":"abc"}]})");

  Json exact = message;
  OriginSlot slot;
  // The limit is exactly the sum: 2 x 965 = 1930 for the signature plus 786 for the origin, 2716
  // in all. Success here shows that a budget may be used up to its last byte.
  MetadataBudget budget{0, 0, kSignatureBytes + kOriginBytes, kNoLimit, false};
  ASSERT_TRUE(normalize_tool_call_signatures(exact, scope, slot, budget));
  EXPECT_EQ(budget.used_bytes, kSignatureBytes + kOriginBytes);
  EXPECT_EQ(budget.used_items, 5u);
  // The call fills the slot, which the reuse check further down depends on.
  ASSERT_TRUE(slot);

  Json short_by_one = message;
  OriginSlot empty_slot;
  // At 2715 bytes the 1930 for the signature still fit, but the origin's 786 would bring the total
  // to 2716, one too many.
  MetadataBudget tight{0, 0, kSignatureBytes + kOriginBytes - 1, kNoLimit, false};
  expect_metadata_error(normalize_tool_call_signatures(short_by_one, scope, empty_slot, tight));
  // A failed call leaves the message as it was, with its signature still a plain string.
  EXPECT_EQ(short_by_one, message);

  // A second signature of the answer reuses the origin: no origin charge.
  Json again = message;
  MetadataBudget reused = unlimited();
  // Passes the slot filled by the first call, so only 1930 bytes and 4 items are charged, against
  // 2716 and 5 before.
  ASSERT_TRUE(normalize_tool_call_signatures(again, scope, slot, reused));
  EXPECT_EQ(reused.used_bytes, kSignatureBytes);
  EXPECT_EQ(reused.used_items, 4u);
  EXPECT_EQ(model::thought_signature_from_json(again["tool_calls"][0]["thought_signature"])->origin, *slot);

  // Stream-mode budgets report a stream error.
  Json streamed = Json::parse(R"({"tool_calls":[{"thought_signature":null}]})");
  // The final true marks the budget as a stream's; the same null signature under a whole-answer
  // budget gives a ProviderError.
  MetadataBudget stream_budget{0, 0, kNoLimit, kNoLimit, true};
  OriginSlot stream_slot;
  const auto failed = normalize_tool_call_signatures(streamed, scope, stream_slot, stream_budget);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, GatewayError::Kind::Stream);

  // Nothing to do without a tool-call array.
  for (const char* value : {R"({})", R"({"tool_calls":{}})", R"({"tool_calls":[1,{"id":"x"}]})", R"("text")"}) {
    // The inputs are a message without the member, one whose member is an object, an array holding
    // a non-object and a call without a signature, and a message that is not an object. Each
    // succeeds unchanged and free of charge.
    Json object = Json::parse(value);
    MetadataBudget untouched = unlimited();
    OriginSlot no_slot;
    ASSERT_TRUE(normalize_tool_call_signatures(object, scope, no_slot, untouched));
    EXPECT_EQ(object, Json::parse(value));
    EXPECT_EQ(untouched.used_bytes, 0u);
  }
}

TEST(NormalizeResponseReasoning, MarksTheServedModel) {
  // Signed by claude-opus-4-1 while claude-x was asked for.
  const ReplayScope scope = scope_on(model::WireFormat::anthropic_messages);
  // The body has no model member, so the served name can come only from the signature.
  const Json upstream = Json::parse(
      R"({"content":[{"type":"thinking","thinking":"T","signature":"EhMKETIPY2xhdWRlLW9wdXMtNC0x"}]})");
  Json answer = one_choice({{"content", "x"}});
  auto budget = unlimited();
  ASSERT_TRUE(normalize_response_reasoning(scope, upstream, answer, budget));
  // The mark sits at the top level of the answer, beside `choices`, not inside the message.
  EXPECT_EQ(answer["x-corvane-served-model"], "claude-opus-4-1");

  // An answer without choices still reaches the served-model step, which finds nothing to say.
  Json bare = Json::parse(R"({"id":"x"})");
  ASSERT_TRUE(normalize_response_reasoning(scope, upstream, bare, budget));
  // The upstream body is the one that produced the mark above, so its signature alone is not
  // enough: without a choice to hold the block, no mark is added.
  EXPECT_EQ(bare, Json::parse(R"({"id":"x"})"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::reasoning
