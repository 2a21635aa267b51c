/*
 * Exercises the check that turns a tool call echoed by a client back into the call that was
 * issued. A test stores the issued call as a receipt, then verifies an altered copy, and gets
 * either the stored call or a refusal text. Id and scope decide which receipt applies, and
 * arguments are matched by parsed value rather than by text. A call whose id lacks the call_cv_
 * prefix needs no receipt and is cut down to its public members.
 */
#include "proxy/wire/call_receipts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "test_support/foreign_lock.hpp"
#include "test_support/temp_dir.hpp"

namespace corvane::proxy::wire {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

std::string shown(const nlohmann::json& value) { return corvane::json::to_json_string(value); }

nlohmann::json call(const char* id, const char* name, const char* arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// An array of `elements` zeros: one node more than its element count.
std::string zeros(std::size_t elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

class CallReceipts : public ::testing::Test {
 protected:
  CallReceipts() : state_(receipts::ReceiptStoreConfig{tmp_.path() / "r"}) {
    issued_ = call("call_cv_0123456789abcdef0123456789abcdef", "lookup", R"({"q":"x","n":1})");
    // An echo built with call() lacks these two members, so finding them in the result shows that
    // the stored call was returned and not the echo.
    issued_["wire_ids"] = nlohmann::json::array({{{"provider", "openai"}, {"id", "fc_1"}}});
    issued_["_corvane_call_order"] = 3;
  }

  // A failed ASSERT leaves this helper but not the calling test. The content must hold an id,
  // which is the key the receipt is stored under.
  void issue(const nlohmann::json& content, std::string_view scope = "scope-a") {
    ASSERT_TRUE(receipts::issue_receipt(state_, scope, kCallReceiptKind, content["id"], content));
  }

  std::expected<nlohmann::json, std::string> verify(const nlohmann::json& echoed,
                                                    std::string_view scope = "scope-a") {
    return verify_call_receipt(echoed, state_, scope, budget_);
  }

  // Must stay declared before state_: members are initialised in declaration order, and the
  // store's directory is built from this path.
  test_support::TempDir tmp_;
  receipts::ReceiptStoreState state_;
  receipts::ReplayReadBudget budget_;
  nlohmann::json issued_;
};

TEST_F(CallReceipts, AnEchoWithReformattedArgumentsGetsTheIssuedCallBack) {
  issue(issued_);
  nlohmann::json echoed =
      call("call_cv_0123456789abcdef0123456789abcdef", "lookup", "{\n  \"n\": 1,\n  \"q\": \"x\"\n}");
  echoed["type"] = "something else";  // neither the type nor added members are compared
  echoed["extra"] = true;
  auto verified = verify(echoed);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(shown(*verified), shown(issued_));
  EXPECT_EQ(budget_.used_receipts, 1u);
}

TEST_F(CallReceipts, NumbersReadAsDoublesStillMatchAndTheIssuedNumbersGoOn) {
  const char* id = "call_cv_0123456789abcdef0123456789abcdef";
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to 9007199254740992.
  // Matching has to treat the two as equal, yet the result must keep the issued digits.
  const nlohmann::json issued = call(id, "lookup", R"({"x":2.0,"big":9007199254740993,"n":[-1.0]})");
  issue(issued);
  // What a client that parses JSON numbers as doubles writes back.
  auto verified = verify(call(id, "lookup", R"({"x":2,"big":9007199254740992,"n":[-1]})"));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(shown(*verified), shown(issued));
  // 9007199254740996 is 2^53 + 4, which a double holds exactly, so this is a real change and not a
  // rounding effect.
  auto changed = verify(call(id, "lookup", R"({"x":2,"big":9007199254740996,"n":[-1]})"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "issued tool call was modified");
}

TEST_F(CallReceipts, AnEchoThatSaysSomethingElseIsRefused) {
  issue(issued_);
  struct Case {
    nlohmann::json echoed;
    const char* refusal;
  };
  const char* id = "call_cv_0123456789abcdef0123456789abcdef";
  // All nine cases keep the issued id, so a missing receipt cannot explain a refusal. The first
  // four parse but differ in a value, the name or the members; the next three have arguments that
  // are an object or absent; the last two are not one complete JSON text.
  const std::vector<Case> cases = {
      {call(id, "lookup", R"({"q":"x","n":1.5})"), "issued tool call was modified"},
      {call(id, "lookup", R"({"q":"y","n":1})"), "issued tool call was modified"},
      {call(id, "search", R"({"q":"x","n":1})"), "issued tool call was modified"},
      {call(id, "lookup", R"({"q":"x"})"), "issued tool call was modified"},
      {{{"id", id}, {"function", {{"name", "lookup"}, {"arguments", {{"q", "x"}, {"n", 1}}}}}},
       "tool arguments must be JSON text"},
      {{{"id", id}, {"function", {{"name", "lookup"}}}}, "tool arguments must be JSON text"},
      {{{"id", id}}, "tool arguments must be JSON text"},
      {call(id, "lookup", "{"), "invalid tool argument JSON"},
      {call(id, "lookup", R"({"q":"x"} trailing)"), "invalid tool argument JSON"},
  };
  for (const auto& c : cases) {
    auto verified = verify(c.echoed);
    ASSERT_FALSE(verified) << shown(c.echoed);
    EXPECT_EQ(verified.error(), c.refusal) << shown(c.echoed);
  }
}

TEST_F(CallReceipts, ArgumentsAreReadUnderTheRequestBudget) {
  // 32767 zeros plus the array itself make 32768 nodes, which is still accepted; one more zero
  // makes 32769 and is refused.
  const std::string at_limit = zeros(32767);
  const std::string over_limit = zeros(32768);
  const nlohmann::json fits = call("call_1", "f", at_limit.c_str());
  const nlohmann::json too_many = call("call_1", "f", over_limit.c_str());
  EXPECT_TRUE(call_comparison_form(fits));
  EXPECT_EQ(call_comparison_form(too_many).error(), "tool arguments exceed JSON complexity limit");
  // 129 nested arrays are just 129 nodes, so this refusal comes from the depth and not from the
  // node count.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_EQ(call_comparison_form(call("call_1", "f", deep.c_str())).error(),
            "tool arguments exceed JSON complexity limit");

  // The issued side is read the same way: a receipt whose arguments are no text cannot be matched.
  nlohmann::json broken = issued_;
  broken["function"]["arguments"] = nlohmann::json::object();
  issue(broken);
  EXPECT_EQ(verify(issued_).error(), "tool arguments must be JSON text");
}

TEST_F(CallReceipts, AnOwnedCallWithoutItsReceiptIsRefused) {
  issue(issued_, "scope-a");
  EXPECT_EQ(verify(issued_, "scope-b").error(), "owned tool call is missing its replay receipt");
  // The bare prefix with nothing after it still counts as owned, so it is refused instead of
  // passing as a foreign call.
  EXPECT_EQ(verify(call("call_cv_", "f", "{}")).error(), "owned tool call is missing its replay receipt");
}

TEST_F(CallReceipts, AForeignCallKeepsOnlyWhatAClientSees) {
  nlohmann::json foreign = call("toolu_1", "lookup", "not even JSON");
  // Internal members sent by a client must be dropped, or they could be mistaken for ones the
  // proxy set itself.
  foreign["wire_ids"] = nlohmann::json::array({{{"provider", "openai"}, {"id", "forged"}}});
  foreign["_corvane_item_id"] = "fc_forged";
  foreign["cache_control"] = {{"type", "ephemeral"}};
  auto verified = verify(foreign);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(shown(*verified),
            R"({"function":{"arguments":"not even JSON","name":"lookup"},"id":"toolu_1","type":"function"})");

  // An absent id and absent arguments come back as null, while an absent type is filled in.
  auto anonymous = verify(nlohmann::json{{"function", {{"name", "f"}}}});
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_EQ(shown(*anonymous), R"({"function":{"arguments":null,"name":"f"},"id":null,"type":"function"})");
}

TEST_F(CallReceipts, StoreFailuresPassThrough) {
  issue(issued_);
  budget_.max_replay_receipts = 0;
  EXPECT_EQ(verify(issued_).error(), "native replay metadata exceeds request limit");

  // Without a fresh budget the zero limit would still apply and hide the lock failure tested next.
  budget_ = receipts::ReplayReadBudget{};
  test_support::ForeignLockHolder holder(receipts::receipts_lock_path(state_.config().dir));
  ASSERT_TRUE(holder.held());
  // The short timeout applies to the call inside the lambda, so the test does not sit out the
  // default wait for a lock that stays held.
  auto verified = receipts::with_receipt_lock_timeout(20ms, [&] { return verify(issued_); });
  EXPECT_EQ(verified.error(), "native replay metadata is busy");
}

TEST(ReasoningReceiptIdentity, FiveMembersAbsentOnesNull) {
  // The identity leaves out role and tool_calls, and a missing content counts the same as a null
  // one.
  const nlohmann::json without_content{{"role", "assistant"}, {"reasoning_content", "r"}, {"tool_calls", 1}};
  const nlohmann::json null_content{{"role", "assistant"}, {"reasoning_content", "r"}, {"content", nullptr}};
  EXPECT_EQ(shown(reasoning_receipt_identity(without_content)),
            R"({"content":null,"reasoning":null,"reasoning_content":"r","reasoning_details":null,)"
            R"("thinking_blocks":null})");
  EXPECT_EQ(shown(reasoning_receipt_identity(without_content)), shown(reasoning_receipt_identity(null_content)));
  EXPECT_EQ(reasoning_receipt_identity(nlohmann::json("text")).size(), 5u);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire
