/*
 * Checks how provider-specific reasoning, either one typed element or a whole message, becomes
 * canonical blocks, and what each conversion costs in a metadata budget. The tests share one path:
 * a scope supplies the origin, an origin slot is filled by the first block and reused by later
 * ones, and the budget is charged along the way. Expected costs are spelled out as sums of string
 * lengths and fixed overheads, so a change in what is counted breaks the byte totals. Tables of
 * elements and messages are reused by several tests, which keeps the predicates, the budgeted
 * conversion and the legacy conversion in agreement.
 */
#include "reasoning/normalize.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/time.hpp"

namespace corvane::reasoning {
namespace {

using gateway::GatewayError;
using gateway::ReplayScope;
using model::ReasoningBlock;
using nlohmann::json;
using streaming::MetadataBudget;

constexpr std::uint64_t kUnlimited = UINT64_MAX;
constexpr const char* kMetadataError = "upstream derived response metadata exceeds limit";

// Provider of 6 bytes and model of 10, no account: scope length 16.
ReplayScope scope() {
  return ReplayScope{"google", "gemini-2.5", model::WireFormat::google_generate_content, model::ModelFamily::gemini,
                     std::nullopt};
}

// Starts with nothing used and no limit on items. The last argument decides which kind of error an
// exceeded budget gives.
MetadataBudget budget(std::uint64_t max_bytes = kUnlimited, bool stream = false) {
  return MetadataBudget{0, 0, max_bytes, kUnlimited, stream};
}

// The block's JSON without its origin, which is compared on its own.
json without_origin(const ReasoningBlock& block) {
  // The origin carries the time of receipt, which differs from run to run, so the tables could not
  // hold it.
  json out = model::reasoning_block_to_json(block);
  out.erase("origin");
  return out;
}

json without_origin(const std::vector<ReasoningBlock>& blocks) {
  json out = json::array();
  for (const ReasoningBlock& block : blocks) out.push_back(without_origin(block));
  return out;
}

// The value must be measurable: the result is dereferenced unchecked, and an oversized value has
// no size to give.
std::uint64_t retained_bytes(const json& value) { return streaming::retained_size_of(value)->bytes; }
std::uint64_t retained_items(const json& value) { return streaming::retained_size_of(value)->items; }

// The text is the same in both modes. A streaming budget reports a stream error, any other a
// provider error with status 502.
void expect_metadata_error(const GatewayError& error, bool stream) {
  EXPECT_EQ(error.text, kMetadataError);
  if (stream) {
    EXPECT_EQ(error.kind, GatewayError::Kind::Stream);
  } else {
    EXPECT_EQ(error.kind, GatewayError::Kind::ProviderError);
    EXPECT_EQ(error.status, 502);
  }
}

struct ElementCase {
  const char* name;
  json element;
  json block;              // without origin; null: no block
  std::uint64_t measured;  // the element's own length in the charge, before its id
};

const std::vector<ElementCase>& element_cases() {
  // The rows show which source wins and what is measured. Encrypted content beats a summary.
  // Summary entries without a string text are skipped and the rest joined by newlines, so "ab" and
  // "cd" measure 5. Two empty summaries join to one newline, which is not empty and therefore
  // keeps the content parts from being used; a single empty summary lets them in, and only parts
  // typed reasoning_text count. A thought flag must be the boolean true.
  static const std::vector<ElementCase> cases = {
      {"thinking",
       {{"type", "thinking"}, {"thinking", "abcd"}, {"signature", "sig"}},
       {{"kind", "text"}, {"text", "abcd"}, {"signature", "sig"}},
       7},
      {"thinking_number_text", {{"type", "thinking"}, {"thinking", 5}}, {{"kind", "text"}, {"text", ""}}, 0},
      {"thinking_id_is_charged_not_kept",
       {{"type", "thinking"}, {"thinking", "t"}, {"id", "th_1"}},
       {{"kind", "text"}, {"text", "t"}},
       1},
      {"reasoning_encrypted_wins_over_summary",
       {{"type", "reasoning"},
        {"id", "rs_1"},
        {"encrypted_content", "ENC12"},
        {"summary", json::array({{{"type", "summary_text"}, {"text", "visible"}}})}},
       {{"kind", "encrypted"}, {"data", "ENC12"}, {"item_id", "rs_1"}},
       5},
      {"reasoning_summary_texts",
       {{"type", "reasoning"},
        {"id", "rs_2"},
        {"summary", json::array({{{"text", "ab"}}, {{"text", 7}}, "x", {{"text", "cd"}}})},
        {"content", json::array({{{"type", "reasoning_text"}, {"text", "unused"}}})}},
       {{"kind", "text"}, {"text", "ab\ncd"}, {"item_id", "rs_2"}},
       5},
      {"reasoning_two_empty_summaries",
       {{"type", "reasoning"},
        {"summary", json::array({{{"text", ""}}, {{"text", ""}}})},
        {"content", json::array({{{"type", "reasoning_text"}, {"text", "unused"}}})}},
       {{"kind", "text"}, {"text", "\n"}},
       1},
      {"reasoning_content_parts",
       {{"type", "reasoning"},
        {"id", 9},
        {"summary", json::array({{{"text", ""}}})},
        {"content", json::array({{{"type", "reasoning_text"}, {"text", "c1"}},
                                 {{"type", "output_text"}, {"text", "no"}},
                                 {{"text", "untyped"}},
                                 {{"type", "reasoning_text"}, {"text", "c22"}}})}},
       {{"kind", "text"}, {"text", "c1\nc22"}},
       6},
      {"reasoning_nothing", {{"type", "reasoning"}}, {{"kind", "text"}, {"text", ""}}, 0},
      {"reasoning_text",
       {{"type", "reasoning.text"}, {"text", "Tx"}, {"signature", "S"}},
       {{"kind", "text"}, {"text", "Tx"}, {"signature", "S"}},
       3},
      {"redacted_thinking",
       {{"type", "redacted_thinking"}, {"data", "DATA"}, {"thinking", "ignored"}},
       {{"kind", "redacted"}, {"data", "DATA"}},
       4},
      {"reasoning_summary",
       {{"type", "reasoning.summary"}, {"summary", "sum"}, {"signature", "not kept"}},
       {{"kind", "text"}, {"text", "sum"}},
       3},
      {"reasoning_encrypted",
       {{"type", "reasoning.encrypted"}, {"data", "D"}, {"id", "enc_1"}},
       {{"kind", "encrypted"}, {"data", "D"}},
       1},
      {"gemini_thought",
       {{"thought", true}, {"text", "abc"}, {"thoughtSignature", "GS"}},
       {{"kind", "text"}, {"text", "abc"}, {"signature", "GS"}},
       5},
      {"thought_with_other_type",
       {{"type", "text"}, {"thought", true}, {"text", "x"}},
       {{"kind", "text"}, {"text", "x"}},
       1},
      {"thought_with_typed_non_string", {{"type", 3}, {"thought", true}}, {{"kind", "text"}, {"text", ""}}, 0},
      {"capitalised_type", {{"type", "Thinking"}, {"thinking", "t"}}, nullptr, 0},
      {"redacted_without_data", {{"type", "redacted_thinking"}}, nullptr, 0},
      {"redacted_with_number_data", {{"type", "redacted_thinking"}, {"data", 1}}, nullptr, 0},
      {"encrypted_without_data", {{"type", "reasoning.encrypted"}, {"encrypted_content", "E"}}, nullptr, 0},
      {"signature_without_thought", {{"text", "t"}, {"thoughtSignature", "GS"}}, nullptr, 0},
      {"thought_string_true", {{"thought", "true"}, {"text", "t"}}, nullptr, 0},
      {"thought_false", {{"type", "text"}, {"thought", false}, {"text", "t"}}, nullptr, 0},
      {"not_an_object", "thinking", nullptr, 0},
  };
  return cases;
}

TEST(ReasoningNormalize, ElementMappingAndItsCharge) {
  for (const ElementCase& c : element_cases()) {
    SCOPED_TRACE(c.name);
    MetadataBudget b = budget();
    OriginSlot slot;
    // The result has two layers: the outer one is false on a budget error, the inner one is empty
    // when the element is not usable reasoning.
    const auto block = reasoning_block_from_element(c.element, scope(), slot, std::nullopt, false, b);
    ASSERT_TRUE(block);
    if (c.block.is_null()) {
      EXPECT_FALSE(*block);
      // An element that yields no block must leave no trace: the origin is not created and nothing
      // is charged.
      EXPECT_FALSE(slot);
      EXPECT_EQ(b.used_bytes, 0u);
      EXPECT_EQ(b.used_items, 0u);
      continue;
    }
    ASSERT_TRUE(*block);
    EXPECT_EQ(without_origin(**block), c.block);
    ASSERT_TRUE(slot);
    EXPECT_EQ((*block)->origin, *slot);
    // Looking up a missing key in a const JSON object is undefined, hence the check for the key
    // first.
    const json* id = c.element.is_object() && c.element.contains("id") ? &c.element["id"] : nullptr;
    // A string id is charged even where the block does not keep it, as with "th_1"; a numeric id
    // such as 9 costs nothing.
    const std::uint64_t id_length = id != nullptr && id->is_string() ? id->get<std::string>().size() : 0;
    // The block's part counts twice, the origin's once. For the first row that is 2 * (7 + 0 + 16
    // + 1081) + 16 + 769 = 2993 bytes.
    EXPECT_EQ(b.used_bytes, 2 * (c.measured + id_length + 16 + 1081) + 16 + 769);
    // Four items for the block and one for the origin.
    EXPECT_EQ(b.used_items, 5u);
  }
}

TEST(ReasoningNormalize, ReasoningAndUsableElements) {
  // The two predicates differ for elements of a reasoning type that lack their data: they are
  // recognised as reasoning but cannot become a block.
  EXPECT_TRUE(is_reasoning_element(json{{"type", "redacted_thinking"}}));
  EXPECT_FALSE(is_usable_reasoning_element(json{{"type", "redacted_thinking"}}));
  EXPECT_TRUE(is_reasoning_element(json{{"type", "reasoning.encrypted"}, {"data", 1}}));
  EXPECT_FALSE(is_usable_reasoning_element(json{{"type", "reasoning.encrypted"}, {"data", 1}}));
  for (const ElementCase& c : element_cases()) {
    SCOPED_TRACE(c.name);
    // The predicate must agree with the conversion on each row, since a row has an expected block
    // exactly when it is usable.
    EXPECT_EQ(is_usable_reasoning_element(c.element), !c.block.is_null());
  }
  EXPECT_FALSE(is_reasoning_element(json::array({{{"type", "thinking"}}})));
  // Types are compared exactly, so a trailing space is enough to miss.
  EXPECT_FALSE(is_reasoning_element(json{{"type", "thinking "}}));
}

TEST(ReasoningNormalize, ReasoningItemText) {
  EXPECT_EQ(reasoning_item_text(json{{"summary", json::array({{{"text", "a"}}, {{"text", "b"}}})}}), "a\nb");
  // The separator alone makes this text non-empty, which is what stops the fallback to content.
  EXPECT_EQ(reasoning_item_text(json{{"summary", json::array({{{"text", ""}}, {{"text", ""}}})}}), "\n");
  EXPECT_EQ(reasoning_item_text(json{{"summary", json::array()},
                                     {"content", json::array({{{"type", "reasoning_text"}, {"text", "r"}}})}}),
            "r");
  EXPECT_EQ(reasoning_item_text(json{{"summary", "not a list"}}), "");
  EXPECT_EQ(reasoning_item_text(json("item")), "");
}

TEST(ReasoningNormalize, OriginComesFromTheScopeAndIsChargedOnce) {
  ReplayScope with_account = scope();
  with_account.account = "sha256:abcd";  // 11 bytes
  MetadataBudget b = budget();
  OriginSlot slot;
  const json part{{"thought", true}, {"text", "abc"}};
  const std::uint64_t scope_length = 6 + 10 + 11;
  // Taken before the call, so the origin's time can be checked without knowing it exactly.
  const auto before = corvane::json::utc_now();

  ASSERT_TRUE(reasoning_block_from_element(part, with_account, slot, std::nullopt, false, b));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->provider, "google");
  EXPECT_EQ(slot->model, "gemini-2.5");
  EXPECT_EQ(slot->family, model::ModelFamily::gemini);
  EXPECT_EQ(slot->wire, model::WireFormat::google_generate_content);
  EXPECT_EQ(slot->account, "sha256:abcd");
  EXPECT_GE(slot->received_at, before);
  // The account lengthens the scope to 27 bytes, which counts in both parts: 2 * (3 + 27 + 1081) +
  // 27 + 769 = 3018.
  EXPECT_EQ(b.used_bytes, 2 * (3 + scope_length + 1081) + scope_length + 769);

  // The slot keeps its first origin; later blocks copy it and pay only for themselves.
  const model::ReasoningOrigin first = *slot;
  const std::uint64_t used = b.used_bytes;
  const auto second = reasoning_block_from_element(part, with_account, slot, std::nullopt, false, b);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->origin, first);
  EXPECT_EQ(*slot, first);
  // Only the block's 2222 bytes are added. Charging the origin again would add another 796.
  EXPECT_EQ(b.used_bytes - used, 2 * (3 + scope_length + 1081));
  EXPECT_EQ(b.used_items, 5u + 4u);

  // With the slot already filled this succeeds without charging, so the total is the same as after
  // the second block.
  ASSERT_TRUE(ensure_reasoning_origin(slot, with_account, b));
  EXPECT_EQ(b.used_bytes - used, 2 * (3 + scope_length + 1081));
}

TEST(ReasoningNormalize, BlockChargeComesBeforeTheOrigin) {
  const json part{{"thought", true}, {"text", "abc"}};
  // A charge is made whole or not at all, but an earlier charge is not taken back when a later one
  // fails. At 2199 the block is refused and nothing is used; at 2200 and 2984 the block is charged
  // and the origin then refused, which leaves the slot empty.
  struct Case {
    std::uint64_t max_bytes;
    bool ok;
    std::uint64_t used_bytes;
    std::uint64_t used_items;
    bool slot_filled;
  };
  // 2200 bytes and 4 items for the block, then 785 bytes and 1 item for the origin.
  for (const Case& c : {Case{2199, false, 0, 0, false}, Case{2200, false, 2200, 4, false},
                        Case{2984, false, 2200, 4, false}, Case{2985, true, 2985, 5, true}}) {
    // The accounting must be the same in both modes; only the kind of error changes.
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.max_bytes << (stream ? " stream" : ""));
      MetadataBudget b = budget(c.max_bytes, stream);
      OriginSlot slot;
      const auto block = reasoning_block_from_element(part, scope(), slot, std::nullopt, false, b);
      EXPECT_EQ(block.has_value(), c.ok);
      if (!block) expect_metadata_error(block.error(), stream);
      EXPECT_EQ(b.used_bytes, c.used_bytes);
      EXPECT_EQ(b.used_items, c.used_items);
      EXPECT_EQ(slot.has_value(), c.slot_filled);
    }
  }

  // The item limit works in the same way: the block needs 4 items, so with 3 allowed it is refused
  // before anything is charged.
  MetadataBudget few_items{0, 0, kUnlimited, 3, false};
  OriginSlot slot;
  EXPECT_FALSE(reasoning_block_from_element(part, scope(), slot, std::nullopt, false, few_items));
  EXPECT_EQ(few_items.used_items, 0u);
  EXPECT_FALSE(slot);
}

TEST(ReasoningNormalize, PayloadAndSourceFieldAreChargedAndKept) {
  const json element{{"type", "reasoning.text"}, {"text", "abcde"}, {"signature", "sg"}, {"id", "i1"}};
  MetadataBudget b = budget();
  OriginSlot slot;
  // Naming a source field and asking for the payload makes the block keep both, and both are paid
  // for.
  const auto block = reasoning_block_from_element(element, scope(), slot, "reasoning_details", true, b);
  ASSERT_TRUE(block && *block);
  EXPECT_EQ((*block)->payload, element);
  EXPECT_EQ((*block)->source_field, "reasoning_details");
  // The terms are text and signature (5 + 2), id (2), source field name (17), scope and overhead.
  // The whole payload is added to these and doubled with them, although it repeats the same
  // strings.
  EXPECT_EQ(b.used_bytes, 2 * (7 + 2 + 17 + 16 + 1081 + retained_bytes(element)) + 785);
  // With no payload this formula gives the usual 5; the payload's items are doubled like the
  // block's own two.
  EXPECT_EQ(b.used_items, 2 * (2 + retained_items(element)) + 1);
}

TEST(ReasoningNormalize, UnmeasurablePayloadIsTheBudgetError) {
  json element{{"thought", true}, {"text", "t"}, {"parts", json::array()}};
  for (int i = 0; i < 70000; ++i) element["parts"].push_back(i);
  // Guards the premise: if this array could be measured, the refusal below would not be tested.
  ASSERT_FALSE(streaming::retained_size_of(element));

  MetadataBudget b = budget();
  OriginSlot slot;
  const auto block = reasoning_block_from_element(element, scope(), slot, std::nullopt, true, b);
  ASSERT_FALSE(block);
  // A payload that has no size is reported just like one that does not fit, even though this
  // budget is unlimited.
  expect_metadata_error(block.error(), false);
  // Budget and slot are untouched after the refusal, so the same ones serve for the second
  // attempt.
  EXPECT_EQ(b.used_bytes, 0u);
  EXPECT_FALSE(slot);

  // Without the payload the same element costs only its text.
  ASSERT_TRUE(reasoning_block_from_element(element, scope(), slot, std::nullopt, false, b));
}

struct MessageCase {
  const char* name;
  json message;
  json blocks;  // without origins
};

const std::vector<MessageCase>& message_cases() {
  // These elements are both input and expected payload, because a block taken from a typed list
  // keeps its source element unchanged.
  static const json details_text{{"type", "reasoning.text"}, {"text", "from details"}, {"signature", "ds"}};
  static const json thinking{{"type", "thinking"}, {"thinking", "from blocks"}, {"signature", "bs"}};
  static const json redacted{{"type", "redacted_thinking"}, {"data", "R"}};
  // Typed details come first, then thinking blocks, then the flat text members. A list is passed
  // over only if none of its elements is usable. Among the flat members an empty string still wins
  // over the alternative, while null gives way to it. Redacted content is added after the flat
  // text rather than replacing it, and does not take the signature.
  static const std::vector<MessageCase> cases = {
      {"details_win_over_text",
       {{"reasoning_details", json::array({details_text})}, {"reasoning_content", "ignored"}},
       json::array({{{"kind", "text"},
                     {"text", "from details"},
                     {"signature", "ds"},
                     {"payload", details_text},
                     {"source_field", "reasoning_details"}}})},
      {"unusable_details_fall_to_thinking_blocks",
       {{"reasoning_details", json::array({{{"type", "text"}, {"text", "plain"}}, {{"type", "redacted_thinking"}}})},
        {"thinking_blocks", json::array({thinking, redacted})},
        {"reasoning_content", "ignored"}},
       json::array(
           {{{"kind", "text"},
             {"text", "from blocks"},
             {"signature", "bs"},
             {"payload", thinking},
             {"source_field", "thinking_blocks"}},
            {{"kind", "redacted"}, {"data", "R"}, {"payload", redacted}, {"source_field", "thinking_blocks"}}})},
      {"unusable_lists_fall_to_text",
       {{"reasoning_details", json::array({{{"type", "text"}, {"text", "plain"}}})},
        {"thinking_blocks", "not a list"},
        {"reasoning_content", "abc"}},
       json::array({{{"kind", "text"}, {"text", "abc"}, {"source_field", "reasoning_content"}}})},
      {"null_content_takes_reasoning",
       {{"reasoning_content", nullptr}, {"reasoning", "abc"}, {"reasoning_signature", "s"}},
       json::array({{{"kind", "text"}, {"text", "abc"}, {"signature", "s"}, {"source_field", "reasoning"}}})},
      {"content_wins_over_reasoning",
       {{"reasoning_content", ""}, {"reasoning", "other"}},
       json::array({{{"kind", "text"}, {"text", ""}, {"source_field", "reasoning_content"}}})},
      {"text_then_redacted",
       {{"reasoning_content", "abc"}, {"redacted_reasoning_content", "xyz"}},
       json::array({{{"kind", "text"}, {"text", "abc"}, {"source_field", "reasoning_content"}},
                    {{"kind", "redacted"}, {"data", "xyz"}}})},
      {"redacted_alone",
       {{"redacted_reasoning_content", "xyz"}, {"reasoning_signature", "s"}},
       json::array({{{"kind", "redacted"}, {"data", "xyz"}}})},
      {"canonical_reasoning_array_is_not_text", {{"reasoning", json::array({details_text})}}, json::array()},
      {"no_reasoning", {{"role", "assistant"}, {"content", "hi"}}, json::array()},
      {"not_an_object", json::array({details_text}), json::array()},
  };
  return cases;
}

TEST(ReasoningNormalize, MessagePrecedence) {
  for (const MessageCase& c : message_cases()) {
    SCOPED_TRACE(c.name);
    MetadataBudget b = budget();
    OriginSlot slot;
    const auto blocks = normalize_message_reasoning(c.message, scope(), slot, b);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(without_origin(*blocks), c.blocks);
    // The origin is made on demand, so a message without reasoning leaves the slot empty.
    EXPECT_EQ(slot.has_value(), !blocks->empty());
    // The slot is dereferenced only when there is a block, and then it is filled.
    for (const ReasoningBlock& block : *blocks) EXPECT_EQ(block.origin, *slot);
    if (blocks->empty()) {
      EXPECT_EQ(b.used_bytes, 0u);
    }
  }
}

TEST(ReasoningNormalize, LegacyBlocksFollowTheSamePrecedenceWithTheGivenOrigin) {
  // The time is the default value, because this conversion copies the origin it is given instead
  // of taking the current time.
  model::ReasoningOrigin origin{"anthropic",
                                "claude-x",
                                model::ModelFamily::claude,
                                model::WireFormat::anthropic_messages,
                                corvane::json::UtcTime{},
                                std::string("sha256:1")};
  for (const MessageCase& c : message_cases()) {
    SCOPED_TRACE(c.name);
    // No budget or slot is involved, yet the blocks must equal those of the budgeted conversion
    // for the same messages.
    const std::vector<ReasoningBlock> blocks = legacy_reasoning_blocks(c.message, origin);
    EXPECT_EQ(without_origin(blocks), c.blocks);
    for (const ReasoningBlock& block : blocks) EXPECT_EQ(block.origin, origin);
  }
}

TEST(ReasoningNormalize, FlatMemberCharges) {
  struct Case {
    const char* name;
    json message;
    std::uint64_t bytes;
    std::uint64_t items;
  };
  // Added once per case, even in the one that yields two blocks.
  const std::uint64_t origin = 16 + 769;
  // A flat member pays for the name of its source field: 17 bytes for reasoning_content, 9 for
  // reasoning. The redacted block records no source field and pays for none. Two blocks and their
  // shared origin make 2234 + 2202 + 785 = 5221 bytes and 4 + 4 + 1 = 9 items.
  const std::vector<Case> cases = {
      {"content", {{"reasoning_content", "abc"}}, 2 * (3 + 17 + 16 + 1081) + origin, 5},
      {"reasoning_with_signature",
       {{"reasoning", "abc"}, {"reasoning_signature", "sg"}},
       2 * (3 + 2 + 9 + 16 + 1081) + origin,
       5},
      {"content_and_redacted",
       {{"reasoning_content", "abc"}, {"redacted_reasoning_content", "xyzw"}},
       2 * (3 + 17 + 16 + 1081) + 2 * (16 + 4 + 1081) + origin,
       9},
      {"redacted_only", {{"redacted_reasoning_content", "xyzw"}}, 2 * (16 + 4 + 1081) + origin, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataBudget b = budget();
    OriginSlot slot;
    ASSERT_TRUE(normalize_message_reasoning(c.message, scope(), slot, b));
    EXPECT_EQ(b.used_bytes, c.bytes);
    EXPECT_EQ(b.used_items, c.items);
  }

  // One byte short of the text block's own charge: nothing charged, no origin.
  MetadataBudget short_budget = budget(2233, true);
  OriginSlot slot;
  const auto refused = normalize_message_reasoning(json{{"reasoning_content", "abc"}}, scope(), slot, short_budget);
  ASSERT_FALSE(refused);
  expect_metadata_error(refused.error(), true);
  EXPECT_EQ(short_budget.used_bytes, 0u);
  EXPECT_FALSE(slot);
}

TEST(ReasoningNormalize, FailureMidListKeepsEarlierChargesAndTheOrigin) {
  const json element{{"type", "reasoning.text"}, {"text", "t"}};
  const json message{{"reasoning_details", json::array({element, element})}};
  // Cost of one element: text, source field name, scope, overhead and the retained payload, all
  // doubled.
  const std::uint64_t one = 2 * (1 + 17 + 16 + 1081 + retained_bytes(element));
  // Leaves room for the first block and the origin, and one byte too little for the second block.
  MetadataBudget b = budget(one + 785 + one - 1);
  OriginSlot slot;
  const auto blocks = normalize_message_reasoning(message, scope(), slot, b);
  ASSERT_FALSE(blocks);
  expect_metadata_error(blocks.error(), false);
  // Charges are not rolled back when the list fails part way; the returned error carries no
  // blocks, but the budget still counts the first one and the slot keeps its origin.
  EXPECT_EQ(b.used_bytes, one + 785);
  EXPECT_TRUE(slot);
}

}  // namespace
}  // namespace corvane::reasoning
