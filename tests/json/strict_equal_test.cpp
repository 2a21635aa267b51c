/*
 * Checks two ways of comparing JSON values, one that keeps integers and floating-point numbers
 * apart and one that compares numbers by their double value. Both tests walk a table of pairs and
 * try each pair in both orders, so a comparison that favours one side shows up.
 */
#include "json/strict_equal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::json {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

struct Pair {
  json a;
  json b;
  bool equal;
};

TEST(JsonStrictEqual, NumbersOfDifferentKindsDiffer) {
  // 1 and 1.0 differ here, also deep inside a document. The pair -1 and 18446744073709551615 has
  // the same 64 bits, so a comparison that merely casts one to the other's type would wrongly
  // match them.
  const std::vector<Pair> cases = {
      {json(1), json(1.0), false},
      {json(std::int64_t{1}), json(std::uint64_t{1}), true},  // one non-negative integer, however stored
      {json(std::int64_t{0}), json(std::uint64_t{0}), true},
      {json(std::int64_t{-1}), json(std::int64_t{-1}), true},
      {json(std::int64_t{-1}), json(-1.0), false},
      {json(std::int64_t{-1}), json(std::uint64_t{18446744073709551615u}), false},
      {json(0.5), json(0.5), true},
      {json(2), json(3), false},
      {json::parse(R"({"a":[1,{"b":2}]})"), json::parse(R"({"a":[1,{"b":2.0}]})"), false},
      {json::parse(R"({"a":[1,{"b":2}]})"), json::parse(R"({"a":[1,{"b":2}]})"), true},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":null})"), false},
      {json::parse(R"({"a":1})"), json::parse(R"({"b":1})"), false},
      {json::parse("[1,2]"), json::parse("[2,1]"), false},
      {json(nullptr), json(nullptr), true},
      {json(nullptr), json(false), false},
      {json(true), json(true), true},
      {json("1"), json(1), false},
      {json::array(), json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
    EXPECT_EQ(json_strict_equal(c.a, c.b), c.equal);
    EXPECT_EQ(json_strict_equal(c.b, c.a), c.equal);
  }
}

TEST(JsonEqualAsDoubles, NumbersMatchByTheirDoubleValue) {
  // Above 2^53 = 9007199254740992 not every integer has a double. 9007199254740993 lies halfway
  // between two and rounds to the even one, 9007199254740992, so those match; 9007199254740995
  // rounds to 9007199254740996 and does not. Strings and booleans are still not numbers.
  const std::vector<Pair> cases = {
      {json(1), json(1.0), true},
      {json(std::int64_t{-2}), json(-2.0), true},
      {json(std::uint64_t{9007199254740993u}), json(std::uint64_t{9007199254740992u}), true},
      {json(std::uint64_t{9007199254740995u}), json(std::uint64_t{9007199254740992u}), false},
      {json(std::uint64_t{9007199254740993u}), json(9007199254740992.0), true},
      {json(0.1), json(0.1000000000000001), false},
      {json(2), json(3), false},
      {json::parse(R"({"a":[2.0,{"b":9007199254740993}]})"), json::parse(R"({"a":[2,{"b":9007199254740992}]})"),
       true},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":null})"), false},
      {json("1"), json(1), false},
      {json(true), json(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
    EXPECT_EQ(json_equal_as_doubles(c.a, c.b), c.equal);
    EXPECT_EQ(json_equal_as_doubles(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace corvane::json
