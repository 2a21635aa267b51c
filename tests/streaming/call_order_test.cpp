/*
 * Checks that tool results are sorted in place by their _corvane_call_order member, and keyed
 * parts by choice and tool index. The message tests build their input with result(), sort it, and
 * read the order back through the ids. Ties matter as much as keys, since equal entries have to
 * keep their input order.
 */
#include "streaming/call_order.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::streaming {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

json result(const char* id, json order) {
  json m = {{"role", "tool"}, {"tool_call_id", id}};
  if (!order.is_discarded()) m["_corvane_call_order"] = std::move(order);
  return m;
}

std::vector<std::string> ids(const std::vector<json>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m["tool_call_id"]);
  return out;
}

// Discarded is the marker because null is itself an order under test; result() leaves the member
// out when it sees it.
const json kAbsent = json(json::value_t::discarded);

TEST(CallOrder, SortsStably) {
  std::vector<json> a = {result("c2", 2), result("c0", 0), result("c1", 1)};
  sort_calls_by_call_order(a);
  EXPECT_EQ(ids(a), (std::vector<std::string>{"c0", "c1", "c2"}));

  // A missing order has key 0, so absent ties with zero and stays ahead of it, just as first1
  // stays ahead of second1.
  std::vector<json> b = {result("first1", 1), result("absent", kAbsent), result("second1", 1), result("zero", 0)};
  sort_calls_by_call_order(b);
  EXPECT_EQ(ids(b), (std::vector<std::string>{"absent", "zero", "first1", "second1"}));

  std::vector<json> empty;
  sort_calls_by_call_order(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(CallOrder, UnusableOrdersCountAsZero) {
  // 2.0 is whole but stored as a float, so it is as unusable as 2.5.
  for (const json& v : {json(-3), json(2.5), json(2.0), json("1"), json(nullptr), json::array({1})}) {
    EXPECT_EQ(call_order_key(result("x", v)), 0u) << v.dump();
  }
  EXPECT_EQ(call_order_key(json(7)), 0u) << "not a message";
  std::vector<json> m = {result("one", 1), result("text", "1"), result("neg", -3), result("frac", 2.5)};
  sort_calls_by_call_order(m);
  EXPECT_EQ(ids(m), (std::vector<std::string>{"text", "neg", "frac", "one"}));
}

TEST(CallOrder, SortsARunInsideAnArray) {
  json messages = json::array({result("u", kAbsent), result("b", 1), result("a", 0), {{"tool_call_id", "end"}}});
  auto& arr = messages.get_ref<json::array_t&>();
  // The range is half-open and covers b and a alone. Were it one longer, end, whose missing order
  // counts as 0, would move ahead of b.
  sort_calls_by_call_order(arr.begin() + 1, arr.begin() + 3);
  EXPECT_EQ(ids(arr), (std::vector<std::string>{"u", "a", "b", "end"}));
}

struct Part {
  std::uint64_t choice;
  std::uint64_t tool_index;
};

TEST(PartOrder, ByPositionAndByToolIndex) {
  using Entry = std::pair<std::string, Part>;
  // Longer than the insertion-sort threshold too, so the merge path is checked for stability.
  for (std::size_t n : {3u, 40u}) {
    std::vector<Entry> parts;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t index = (i % 3 == 1) ? 0 : 1;
      parts.push_back({"k" + std::to_string(i), Part{i % 2 == 0 ? 0u : 0u, index}});
    }
    auto by_position = parts;
    sort_parts_by_position(by_position);
    auto by_index = parts;
    sort_parts_by_tool_index(by_index);
    // Two passes in input order give the stable result: for n = 3 the tool indexes are 1, 0, 1, so
    // the keys come out k1, k0, k2.
    std::vector<Entry> expected;
    for (const auto& p : parts) if (p.second.tool_index == 0) expected.push_back(p);
    for (const auto& p : parts) if (p.second.tool_index == 1) expected.push_back(p);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(by_position[i].first, expected[i].first) << n;
      EXPECT_EQ(by_index[i].first, expected[i].first) << n;
    }
  }
  // Choice is compared first, then tool index: c (0, 2), b (0, 5), then a and d, which tie at (1,
  // 0).
  std::vector<Entry> mixed = {{"a", {1, 0}}, {"b", {0, 5}}, {"c", {0, 2}}, {"d", {1, 0}}};
  sort_parts_by_position(mixed);
  EXPECT_EQ(mixed[0].first, "c");
  EXPECT_EQ(mixed[1].first, "b");
  EXPECT_EQ(mixed[2].first, "a");
  EXPECT_EQ(mixed[3].first, "d");
  // Here choice is ignored: a and d lead with tool index 0, though their choice is the higher one.
  std::vector<Entry> by_index = {{"a", {1, 0}}, {"b", {0, 5}}, {"c", {0, 2}}, {"d", {1, 0}}};
  sort_parts_by_tool_index(by_index);
  EXPECT_EQ(by_index[0].first, "a");
  EXPECT_EQ(by_index[1].first, "d");
  EXPECT_EQ(by_index[2].first, "c");
  EXPECT_EQ(by_index[3].first, "b");
}

}  // namespace
}  // namespace corvane::streaming
