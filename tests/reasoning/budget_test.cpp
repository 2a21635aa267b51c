/*
 * Checks how much reasoning metadata a request may carry. A budget holds running byte and item
 * counts beside their limits, and a charge either raises the counts or returns a 400 error. The
 * tests climb from raw byte charges through text and value charges to whole messages, and then to
 * requests, where one budget runs through the message list. Expected totals are written as
 * formulas over text lengths and retained sizes, so a changed charging factor shows up as a wrong
 * sum.
 */
#include "reasoning/budget.hpp"

#include <string>

#include <gtest/gtest.h>

#include "streaming/retention.hpp"

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

// Compared character for character; byte, item and overflow refusals are all expected to carry
// this one text.
constexpr const char* kBudgetError = "request reasoning metadata exceeds derived size limit";

// Lets expected charges be written as multiples of a value's retained size instead of fixed byte
// counts.
std::uint64_t size_of(const json& value) { return streaming::json_retained_size(value)->bytes; }

// The time is a constant, so repeated calls give values of equal size and the formulas below can
// reuse one measurement.
json anthropic_origin() {
  return {{"provider", "anthropic"}, {"model", "claude-x"}, {"family", nullptr}, {"wire", "anthropic-messages"},
          {"received_at", "2025-01-01T00:00:00Z"}};
}

// The first check must be fatal, because error() may not be read from a result that holds a value.
// A fatal assertion needs a void function and leaves only this helper, so the calling test goes
// on.
void expect_budget_error(const std::expected<void, gateway::GatewayError>& result) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, gateway::GatewayError::Kind::ProviderError);
  EXPECT_EQ(result.error().status, 400);
  EXPECT_EQ(result.error().text, kBudgetError);
  EXPECT_FALSE(result.error().retry_after);
}

TEST(ReasoningBudget, BytesAndItemsAreBoundedAndARefusalChangesNothing) {
  // The used counters come first, both at zero, then the limits: 100 bytes and 2 items.
  ReasoningBudget budget{0, 0, 100, 2};
  ASSERT_TRUE(charge_reasoning_bytes(budget, 60, 1));
  // Three refusals from 60 bytes and 1 item: 60 + 41 = 101 bytes, 1 + 2 = 3 items, and a byte
  // count whose sum would wrap round to 59 and seem to fit if added unchecked.
  expect_budget_error(charge_reasoning_bytes(budget, 41, 0));
  expect_budget_error(charge_reasoning_bytes(budget, 0, 2));
  expect_budget_error(charge_reasoning_bytes(budget, UINT64_MAX, 0));
  EXPECT_EQ(budget.used_bytes, 60u);
  EXPECT_EQ(budget.used_items, 1u);
  // Reaching a limit exactly is allowed: 60 + 40 = 100 bytes and 1 + 1 = 2 items.
  ASSERT_TRUE(charge_reasoning_bytes(budget, 40, 1));
  EXPECT_EQ(budget.used_bytes, 100u);
  EXPECT_EQ(budget.used_items, 2u);
}

TEST(ReasoningBudget, TextAndValueCharges) {
  // With the limits at their maximum, a refusal here can come only from arithmetic that does not
  // fit in 64 bits.
  ReasoningBudget budget{0, 0, UINT64_MAX, UINT64_MAX};
  ASSERT_TRUE(charge_reasoning_text(budget, 10, 1));
  // A text costs twice its length plus 192, so 10 characters give 20 + 192 = 212.
  EXPECT_EQ(budget.used_bytes, 212u);
  // The length is 2^63 - 96. Doubled it still fits, as 2^64 - 192, but adding 192 gives exactly
  // 2^64, one more than the type can hold.
  expect_budget_error(charge_reasoning_text(budget, 9223372036854775807ull - 95, 0));
  ASSERT_TRUE(charge_reasoning_value(budget, json("abc"), 3, 0));
  // The value costs 99 a copy, 96 plus its three characters, and three copies are charged on top
  // of the earlier 212.
  EXPECT_EQ(budget.used_bytes, 212u + 3 * 99);
  expect_budget_error(charge_reasoning_value(budget, json("abc"), UINT64_MAX, 0));
  EXPECT_EQ(budget.used_bytes, 212u + 3 * 99);
}

TEST(ReasoningBudget, DefaultsAreTheRequestLimits) {
  const ReasoningBudget budget;
  EXPECT_EQ(budget.max_bytes, 16777216u);
  EXPECT_EQ(budget.max_items, 16384u);
  EXPECT_EQ(budget.used_bytes, 0u);
}

TEST(ReasoningBudget, BlockArrayCountsItemsNotJustBytes) {
  const json fits{{"role", "assistant"}, {"reasoning", json::array()}};
  json message = fits;
  // Null blocks are small, so the item limit is reached while the bytes are still far below
  // theirs.
  for (int i = 0; i < 16384; ++i) message["reasoning"].push_back(nullptr);
  ReasoningBudget budget;
  ASSERT_TRUE(charge_message_reasoning(budget, message));
  EXPECT_EQ(budget.used_items, 16384u);
  // A block array costs three times its retained size, and each element counts as one item
  // whatever its type.
  EXPECT_EQ(budget.used_bytes, 3 * size_of(message["reasoning"]));

  // One block more makes 16385 items. The whole array is refused at once, so the fresh budget
  // keeps zero bytes rather than a partial charge.
  message["reasoning"].push_back(nullptr);
  ReasoningBudget fresh;
  expect_budget_error(charge_message_reasoning(fresh, message));
  EXPECT_EQ(fresh.used_bytes, 0u);
  expect_budget_error(check_request_reasoning_budget(json{{"messages", json::array({message})}}));
}

TEST(ReasoningBudget, BlockArraySkipsLegacyMembers) {
  // An object, a null and a string: elements that are not proper blocks still count, which gives
  // three items.
  const json blocks = json::array({{{"kind", "text"}, {"text", "a"}}, nullptr, "x"});
  const json message{{"reasoning", blocks}, {"reasoning_content", "legacy"}, {"reasoning_origin", anthropic_origin()}};
  ReasoningBudget budget;
  ASSERT_TRUE(charge_message_reasoning(budget, message));
  // The legacy text and the origin add nothing here, because an array under "reasoning" takes
  // their place.
  EXPECT_EQ(budget.used_bytes, 3 * size_of(blocks));
  EXPECT_EQ(budget.used_items, 3u);
}

TEST(ReasoningBudget, ReasoningTextWithOrigin) {
  const std::string text(1000, 'r');
  const std::uint64_t s = size_of(anthropic_origin());
  ReasoningBudget budget;
  ASSERT_TRUE(charge_message_reasoning(budget, json{{"reasoning_content", text}, {"reasoning_origin", anthropic_origin()}}));
  // The origin itself, then the text twice, the origin again for the block it becomes, and the block overhead.
  EXPECT_EQ(budget.used_bytes, 2 * (2 * 1000 + 192) + 6 * s + 512);
  // Text and origin together become a single block, hence one item.
  EXPECT_EQ(budget.used_items, 1u);

  ReasoningBudget signed_budget;
  ASSERT_TRUE(charge_message_reasoning(
      signed_budget,
      json{{"reasoning", text}, {"reasoning_signature", "sig"}, {"reasoning_origin", anthropic_origin()}}));
  // The signature is charged once, as 2 * 3 + 192 = 198, while the text is charged twice. The
  // other terms match the unsigned case, so "reasoning" holding a string costs the same as
  // "reasoning_content".
  EXPECT_EQ(signed_budget.used_bytes, 2 * (2 * 1000 + 192) + (2 * 3 + 192) + 6 * s + 512);
}

TEST(ReasoningBudget, OriginDecidesWhetherLegacyMembersCount) {
  struct Case {
    const char* name;
    json message;
    std::uint64_t bytes;
    std::uint64_t items;
  };
  // Legacy members cost something only beside an origin, and an origin only beside a legacy
  // member. A numeric origin is still charged twice its size of 96, but the text is then left out
  // and no item is counted. The redacted case adds up to 6 origins + 2 * 196 + 512.
  const Case cases[] = {
      {"nothing", json{{"role", "user"}, {"content", "hi"}}, 0, 0},
      {"not an object", json("text"), 0, 0},
      {"no origin", json{{"reasoning_content", "abc"}}, 0, 0},
      {"numeric origin", json{{"reasoning_content", "abc"}, {"reasoning_origin", 7}}, 2 * 96, 0},
      {"origin without legacy members", json{{"reasoning_origin", anthropic_origin()}}, 0, 0},
      {"redacted",
       json{{"redacted_reasoning_content", "ab"}, {"reasoning_origin", anthropic_origin()}},
       2 * size_of(anthropic_origin()) + 2 * (2 * 2 + 192) + 4 * size_of(anthropic_origin()) + 512, 1},
  };
  for (const Case& c : cases) {
    ReasoningBudget budget;
    ASSERT_TRUE(charge_message_reasoning(budget, c.message)) << c.name;
    EXPECT_EQ(budget.used_bytes, c.bytes) << c.name;
    EXPECT_EQ(budget.used_items, c.items) << c.name;
  }
}

TEST(ReasoningBudget, DetailElementsStopAtTheFirstUsableList) {
  const json usable{{"type", "reasoning.text"}, {"text", "t"}};
  const json unusable{{"type", "reasoning.encrypted"}};  // no data
  const json thought{{"type", "text"}, {"thought", true}};
  const std::uint64_t s = size_of(anthropic_origin());
  // Every element looked at costs twice its size. A usable one also pays for the block made from
  // it: four times the origin, twice the element again, and 512.
  const auto element_cost = [&](const json& e, bool is_usable) {
    return 2 * size_of(e) + (is_usable ? 4 * s + 2 * size_of(e) + 512 : 0);
  };

  ReasoningBudget budget;
  ASSERT_TRUE(charge_message_reasoning(
      budget, json{{"reasoning_details", json::array({usable, unusable})},
                   {"thinking_blocks", json::array({thought})},
                   {"reasoning_content", "never charged"},
                   {"reasoning_origin", anthropic_origin()}}));
  // The unusable element after the usable one is still charged, since a list is read to its end.
  // The lists after it are not read, so the thinking block and the text have no term in the sum.
  EXPECT_EQ(budget.used_bytes, 2 * s + element_cost(usable, true) + element_cost(unusable, false));
  EXPECT_EQ(budget.used_items, 2u);

  // Without a usable detail the thinking blocks and then the text are charged too.
  ReasoningBudget fallthrough;
  ASSERT_TRUE(charge_message_reasoning(
      fallthrough, json{{"reasoning_details", json::array({unusable})},
                        {"thinking_blocks", json::array({thought})},
                        {"reasoning_content", "never charged"},
                        {"reasoning_origin", anthropic_origin()}}));
  // The thinking block is usable, so the search ends there and the text again has no term.
  EXPECT_EQ(fallthrough.used_bytes, 2 * s + element_cost(unusable, false) + element_cost(thought, true));
  EXPECT_EQ(fallthrough.used_items, 2u);
}

TEST(ReasoningBudget, ToolCallSignatures) {
  // Signatures can sit on the call itself or under extra_content.google, and no origin is needed
  // for them to count. The string element is passed over.
  const json calls = json::array({
      {{"id", "a"}, {"thought_signature", "sig"}},
      {{"id", "b"}, {"extra_content", {{"google", {{"thought_signature", "gs"}}}}}},
      "not a call",
  });
  ReasoningBudget budget;
  ASSERT_TRUE(charge_message_reasoning(budget, json{{"tool_calls", calls}}));
  // The signature on the call is charged three times and the nested one twice: 3 * 99 + 2 * 98 =
  // 493.
  EXPECT_EQ(budget.used_bytes, 3 * (96 + 3) + 2 * (96 + 2));
  EXPECT_EQ(budget.used_items, 2u);
}

TEST(ReasoningBudget, MessagesWithoutReasoningOrCallsCostNothing) {
  // The array case holds a message that would be charged by itself; it costs nothing here because
  // the outer value is not an object.
  const json messages[] = {
      json{{"role", "user"}, {"content", "hi"}},
      json{{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "x"}}})}, {"name", "n"}},
      json{{"thinking", "not a member that is read"}, {"origin", anthropic_origin()}},
      json::object(),
      json("text"),
      json::array({{{"reasoning_content", "r"}, {"reasoning_origin", anthropic_origin()}}}),
      json(nullptr),
  };
  for (const json& message : messages) {
    ReasoningBudget budget;
    EXPECT_TRUE(charge_message_reasoning(budget, message)) << message.dump();
    EXPECT_EQ(budget.used_bytes, 0u) << message.dump();
    EXPECT_EQ(budget.used_items, 0u) << message.dump();
  }
  // Any one of the members read is enough to be charged.
  for (const json& message : {json{{"role", "assistant"}, {"reasoning", json::array({"x"})}},
                              json{{"reasoning", "text"}, {"reasoning_origin", anthropic_origin()}},
                              json{{"thinking_blocks", json::array({"x"})}, {"reasoning_origin", anthropic_origin()}},
                              json{{"tool_calls", json::array({{{"thought_signature", "sig"}}})}}}) {
    ReasoningBudget budget;
    EXPECT_TRUE(charge_message_reasoning(budget, message)) << message.dump();
    EXPECT_GT(budget.used_bytes, 0u) << message.dump();
  }
}

TEST(ReasoningBudget, RequestCheck) {
  // Without a message list there is nothing to charge, so these odd shapes pass instead of being
  // reported as malformed.
  EXPECT_TRUE(check_request_reasoning_budget(json::object()));
  EXPECT_TRUE(check_request_reasoning_budget(json{{"messages", "not a list"}}));
  EXPECT_TRUE(check_request_reasoning_budget(json::array()));

  // Each message is charged against the same budget: two halves that fit alone overflow together.
  const std::string big(3 * 1024 * 1024, 'x');
  // One such message costs a little over 4 * 3 MiB = 12 MiB, under the 16 MiB default; two need
  // about 24 MiB.
  const json message{{"reasoning_content", big}, {"reasoning_origin", anthropic_origin()}};
  EXPECT_TRUE(check_request_reasoning_budget(json{{"messages", json::array({message})}}));
  expect_budget_error(check_request_reasoning_budget(json{{"messages", json::array({message, message})}}));
}

}  // namespace
}  // namespace corvane::reasoning
