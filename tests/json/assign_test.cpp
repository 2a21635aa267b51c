/*
 * Checks that assign_reusing makes a target JSON value equal to a source, number representation
 * included, while keeping the storage of members both already share. The first two tests look at
 * the resulting value and the last at the address of a kept string.
 */
#include "json/assign.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/strict_equal.hpp"

namespace corvane::json {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

TEST(AssignReusing, EndsEqualToTheSourceWhateverTheStart) {
  // The pairs cover members added, removed and interleaved, arrays that shrink and grow, and a
  // change of kind at the root and further down.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"a":1,"b":{"c":"x"},"d":[1,2]})", R"({"a":1,"b":{"c":"x"},"d":[1,2]})"},
      {R"({"description":"D","type":"integer"})", R"({"anyOf":[{"type":"integer"},{"type":"null"}],"description":"D"})"},
      {R"({"a":1,"c":3,"e":5})", R"({"b":2,"d":4})"},
      {R"({"a":1,"b":2,"z":26})", R"({"a":1})"},
      {R"({})", R"({"a":{"b":[true,null]}})"},
      {R"([1,2,3,4])", R"([1,"two"])"},
      {R"([1])", R"([1,[2],{"3":3}])"},
      {R"({"a":[{"x":1},{"y":2}]})", R"({"a":[{"x":1,"w":0},{"y":"2"},{}]})"},
      {R"("text")", R"({"type":"object"})"},
      {R"({"type":"object"})", R"(["type"])"},
      {R"({"s":"long enough to live outside the small buffer"})", R"({"s":"short"})"},
  };
  for (const auto& [start, wanted] : cases) {
    Json target = Json::parse(start);
    const Json source = Json::parse(wanted);
    assign_reusing(target, source);
    // Plain == in nlohmann treats 1 and 1.0 as equal, so the strict comparison is needed to notice
    // a number of the wrong kind.
    EXPECT_TRUE(json_strict_equal(target, source)) << start << " -> " << target.dump();
  }
}

TEST(AssignReusing, NumbersTakeTheSourceRepresentation) {
  Json target = Json{{"u", std::uint64_t{1}}, {"i", std::int64_t{-1}}, {"f", 1.0}, {"z", 0.0}};
  // Each new number equals the old one or differs only in kind or sign for most keys, so an
  // assignment that skipped values equal under == would leave u, f and z as they were.
  const Json source = Json{{"u", 1.0}, {"i", std::uint64_t{1}}, {"f", std::int64_t{1}}, {"z", -0.0}};
  assign_reusing(target, source);
  EXPECT_TRUE(target["u"].is_number_float());
  EXPECT_TRUE(target["i"].is_number_unsigned());
  // is_number_integer() is also true for unsigned values, hence the second condition.
  EXPECT_TRUE(target["f"].is_number_integer() && !target["f"].is_number_unsigned());
  EXPECT_TRUE(std::signbit(target["z"].get<double>()));
}

TEST(AssignReusing, KeepsSharedMembersInPlace) {
  Json target = Json::parse(R"({"description":"kept","type":"string"})");
  // Members of the default object type live in map nodes, so adding anyOf and erasing type does
  // not move this string. Its address changes only if the member is replaced instead of reused.
  const std::string* kept = &target["description"].get_ref<const std::string&>();
  assign_reusing(target, Json::parse(R"({"anyOf":[{"type":"string"},{"type":"null"}],"description":"kept"})"));
  EXPECT_EQ(&target["description"].get_ref<const std::string&>(), kept);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::json
