/*
 * Checks the accounting that bounds how much a stream may hold: a budget counted in bytes and
 * items, the size given to a JSON value, and a metadata budget with its own error text. A charge
 * names the old size and the new one, so a holder swaps its share in one step and has to remember
 * what it last charged. JSON sizes feed the metadata budget as well, so the 257 bytes and 2 items
 * of {"a": null} turn up in both places. Limits are inclusive, and a refused charge leaves the
 * totals as they were.
 */
#include "streaming/retention.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::streaming {

using gateway::DEFAULT_RETENTION_LIMITS;
using gateway::GatewayError;
using gateway::RetentionLimits;

namespace CORVANE_UNITY_ID {

using nlohmann::json;
constexpr std::uint64_t MiB = 1048576;

// Every field has to lie between 1 and its maximum, 64 MiB for byte fields and 65536 for item
// fields. Each bad row breaks one field, with zero or one past the maximum, and keeps the other
// three valid, so a dropped check cannot hide behind another.
TEST(RetentionLimits, RangeChecks) {
  const RetentionLimits ok = DEFAULT_RETENTION_LIMITS;
  EXPECT_TRUE(check_retention_limits(ok));
  EXPECT_TRUE(check_retention_limits({64 * MiB, 65536, 64 * MiB, 65536}));
  EXPECT_TRUE(check_retention_limits({1, 1, 1, 1}));
  const std::vector<RetentionLimits> bad = {
      {0, 4096, 4 * MiB, 4096},          {16 * MiB, 0, 4 * MiB, 4096},      {16 * MiB, 4096, 0, 4096},
      {16 * MiB, 4096, 4 * MiB, 0},      {64 * MiB + 1, 4096, 4 * MiB, 4096}, {16 * MiB, 65537, 4 * MiB, 4096},
      {16 * MiB, 4096, 64 * MiB + 1, 4096}, {16 * MiB, 4096, 4 * MiB, 65537},
  };
  for (const auto& limits : bad) {
    const auto r = RetentionBudget::make(limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GatewayError::stream("upstream stream retained state exceeds limit"));
    EXPECT_EQ(r.error().display(), "stream error: upstream stream retained state exceeds limit");
  }
  auto budget = RetentionBudget::make(DEFAULT_RETENTION_LIMITS);
  ASSERT_TRUE(budget);
  EXPECT_EQ((*budget)->limit_bytes(), 16 * MiB);
  EXPECT_EQ((*budget)->limit_items(), 4096u);
}

TEST(RetentionBudget, ChargeReleaseReset) {
  RetentionBudget budget(16 * MiB, 4096);
  // The arguments after the budget are old bytes, old items, new bytes and new items. Reaching
  // both limits exactly is allowed; after that a single byte or a single item is refused on its
  // own.
  ASSERT_TRUE(retention_charge(budget, 0, 0, 16 * MiB, 4096));
  EXPECT_FALSE(retention_charge(budget, 0, 0, 1, 0)) << "a second holder finds the budget full";
  EXPECT_FALSE(retention_charge(budget, 0, 0, 0, 1));
  retention_release(budget, 16 * MiB, 4096);
  EXPECT_TRUE(retention_charge(budget, 0, 0, 1, 0));
  // The parentheses keep the preprocessor from splitting the braced list at its comma into two
  // macro arguments.
  EXPECT_EQ(budget.used(), (RetainedSize{1, 0}));

  // Replacing a charge moves by the difference; shrinking works at the limit.
  retention_reset(budget);
  ASSERT_TRUE(retention_charge(budget, 0, 0, 10, 1));
  // The old 10 bytes come off before the limit is checked: 10 - 10 + 16 MiB just fits, while
  // adding first would give 16 MiB + 10 and fail.
  ASSERT_TRUE(retention_charge(budget, 10, 1, 16 * MiB, 3));
  ASSERT_TRUE(retention_charge(budget, 16 * MiB, 3, 4, 2));
  EXPECT_EQ(budget.used(), (RetainedSize{4, 2}));
}

TEST(RetentionBudget, FailedChargesChangeNothing) {
  RetentionBudget budget(100, 10);
  ASSERT_TRUE(retention_charge(budget, 0, 0, 5, 1));
  EXPECT_FALSE(retention_charge(budget, 10, 1, 0, 0)) << "an old charge larger than what is used";
  // The bytes match what is used, but giving back 2 items when 1 is in use would go below zero.
  EXPECT_FALSE(retention_charge(budget, 5, 2, 0, 0));
  // 5 + UINT64_MAX wraps round to 4, which would pass a plain comparison with 100.
  EXPECT_FALSE(retention_charge(budget, 0, 0, UINT64_MAX, 0)) << "overflow";
  EXPECT_FALSE(retention_charge(budget, 0, 0, 96, 0));
  EXPECT_FALSE(retention_charge(budget, 0, 0, 0, 10));
  EXPECT_EQ(budget.used(), (RetainedSize{5, 1}));
  retention_release(budget, 50, 50);
  EXPECT_EQ(budget.used(), (RetainedSize{0, 0})) << "a release stops at zero";
}

// Four threads make 4000 attempts against a limit of 1000, so exactly 1000 must be granted. That
// needs the check and the update of both counters to happen as one step; otherwise two threads
// could both take the last place.
TEST(RetentionBudget, ConcurrentHoldersNeverPassTheLimit) {
  RetentionBudget budget(1000, 1000);
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (budget.charge({0, 0}, {1, 1})) ++granted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1000);
  EXPECT_EQ(budget.used(), (RetainedSize{1000, 1000}));
}

TEST(JsonRetainedSize, Fixtures) {
  struct Case {
    const char* name;
    json value;
    RetainedSize expected;
  };
  // Every value costs 96 bytes and one item. A string adds its length, an array 24 bytes plus 32
  // for each element, and an object 64 plus the name's length for each member. So {"a": null} is
  // 96 + 64 + 1 + 96 = 257.
  const std::vector<Case> cases = {
      {"null", nullptr, {96, 1}},
      {"true", true, {96, 1}},
      {"number", 1.5, {96, 1}},
      {"empty object", json::object(), {96, 1}},
      {"empty array", json::array(), {120, 1}},
      {"text", "abc", {99, 1}},
      {"one member", json{{"a", nullptr}}, {257, 2}},
      {"array of two", json::array({1, "xy"}), {120 + 64 + 96 + 98, 3}},
      {"nested", json{{"ab", json::array({json::object()})}}, {96 + 64 + 2 + 120 + 32 + 96, 3}},
  };
  for (const auto& c : cases) {
    const auto r = json_retained_size(c.value);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(JsonRetainedSize, ValueCountLimit) {
  // The array counts as a value too: 65535 nulls make 65536 values, which is the limit, and one
  // more null passes it.
  EXPECT_TRUE(json_retained_size(json(json::array_t(65535, nullptr))));
  const auto too_many = json_retained_size(json(json::array_t(65536, nullptr)));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), retained_state_limit_error());
  EXPECT_FALSE(retained_size_of(json(json::array_t(65536, nullptr))));
  // A container wider than the values it may still add is refused before its children are looked at.
  json wide = json::array({json::array_t(40000, nullptr), json::array_t(40000, nullptr)});
  // Neither inner array passes the limit alone, but together there are 80003 values.
  EXPECT_FALSE(json_retained_size(wide));
}

TEST(JsonRetainedSize, ByteLimitAndDepth) {
  EXPECT_TRUE(json_retained_size(std::string(64 * MiB - 96, 'x'))) << "checked before the value's own amount";
  // Elements are visited last first: the big text is measured first, so the null after it no longer fits.
  EXPECT_FALSE(json_retained_size(json::array({nullptr, std::string(64 * MiB, 'x')})));
  // 184 bytes for the array and its two slots, 96 + 64 MiB - 400 for the text and 96 for the null
  // come to 64 MiB - 24, so the order of the visit does not matter here.
  EXPECT_TRUE(json_retained_size(json::array({std::string(64 * MiB - 400, 'x'), nullptr})));
  // Deep nesting costs no recursion.
  json deep = nullptr;
  for (int i = 0; i < 60000; ++i) deep = json::array({std::move(deep)});
  const auto r = json_retained_size(deep);
  ASSERT_TRUE(r);
  // 60000 arrays and the innermost null.
  EXPECT_EQ(r->items, 60001u);
}

TEST(RetainedTextCopy, Copies) {
  const auto r = retained_text_copy("abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "abc");
}

TEST(MetadataBudget, ChargesAndErrorForms) {
  // The flag picks the form of the error: true gives a stream error, false a provider error with
  // status 502.
  MetadataBudget stream = chunk_metadata_budget(true);
  EXPECT_TRUE(metadata_budget_charge(stream, 16 * MiB, 4096));
  const auto over = metadata_budget_charge(stream, 1, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), GatewayError::stream("upstream derived response metadata exceeds limit"));
  EXPECT_EQ(stream.used_bytes, 16 * MiB) << "a failed charge changes nothing";

  MetadataBudget answer = chunk_metadata_budget(false);
  EXPECT_FALSE(metadata_budget_charge(answer, 0, 4097));
  EXPECT_EQ(metadata_limit_error(answer), GatewayError::provider_error(502, "upstream derived response metadata exceeds limit"));
  EXPECT_FALSE(metadata_budget_charge(answer, UINT64_MAX, 0));

  MetadataBudget values = chunk_metadata_budget(true);
  ASSERT_TRUE(metadata_charge_value(values, json{{"a", nullptr}}));
  EXPECT_EQ(values.used_bytes, 257u);
  EXPECT_EQ(values.used_items, 2u);
  // Here the value has too many members to be sized at all, yet the caller still gets the metadata
  // message and not the retained-state one.
  const auto too_big = metadata_charge_value(values, json(json::array_t(65536, nullptr)));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text, "upstream derived response metadata exceeds limit");
}

TEST(MetadataBudget, OriginCharges) {
  const json same = {{"provider", "anthropic"}, {"model", "m1"}, {"wire", "anthropic-messages"},
                     {"received_at", "2025-01-01T00:00:00Z"}, {"family", nullptr}};
  struct Case {
    const char* name;
    json origin;
    OriginScope scope;
    RetainedSize expected;
  };
  json other = same;
  other["provider"] = "openai";
  other["model"] = "m22";
  json with_account = same;
  with_account["account"] = "acct";
  // An origin costs 64 bytes. A provider, model or account that differs adds the length of the
  // scope's text, not the origin's: "anthropic" and "m1" give 9 + 2. An account the origin lacks
  // also adds 71 bytes, equal to 64 plus the 7 letters of "account", and one item.
  const std::vector<Case> cases = {
      {"same scope", same, {"anthropic", "m1", std::nullopt}, {64, 0}},
      {"other provider and model", other, {"anthropic", "m1", std::nullopt}, {9 + 2 + 64, 0}},
      {"account added", same, {"anthropic", "m1", "k123"}, {64 + 4 + 71, 1}},
      {"same account", with_account, {"anthropic", "m1", "acct"}, {64, 0}},
      {"other account", with_account, {"anthropic", "m1", "k123"}, {64 + 4, 0}},
  };
  for (const auto& c : cases) {
    MetadataBudget b = chunk_metadata_budget(true);
    ASSERT_TRUE(metadata_charge_origin(b, &c.origin, c.scope)) << c.name;
    EXPECT_EQ((RetainedSize{b.used_bytes, b.used_items}), c.expected) << c.name;
  }

  std::vector<json> malformed = {nullptr, json::array(), json("x")};
  // Each required member is tried twice, first absent and then present as a number.
  for (const char* member : {"provider", "model", "wire", "received_at"}) {
    json m = same;
    m.erase(member);
    malformed.push_back(m);
    m[member] = 1;
    malformed.push_back(m);
  }
  json bad_family = same;
  bad_family["family"] = 3;
  malformed.push_back(bad_family);
  // A missing account is fine, as the cases above show, but a null one is malformed; family is the
  // member that may be null.
  json bad_account = same;
  bad_account["account"] = nullptr;
  malformed.push_back(bad_account);
  for (const auto& origin : malformed) {
    MetadataBudget b = chunk_metadata_budget(false);
    const auto r = metadata_charge_origin(b, &origin, {"anthropic", "m1", std::nullopt});
    ASSERT_FALSE(r) << origin.dump();
    EXPECT_EQ(r.error().status, 502);
  }
  MetadataBudget b = chunk_metadata_budget(true);
  EXPECT_FALSE(metadata_charge_origin(b, nullptr, {"anthropic", "m1", std::nullopt})) << "an absent origin";
}

}  // namespace
}  // namespace corvane::streaming
