/*
 * Evaluates JSON pointers against one document and compares what they select, or that they select
 * nothing. Found values are compared by content in the table, and by address at the end.
 */
#include "json/pointer.hpp"

#include <gtest/gtest.h>

namespace CORVANE_UNITY_ID {

using corvane::json::evaluate_json_pointer;
using nlohmann::json;

TEST(JsonPointer, SelectsMembersAndElementsOrNothing) {
  const json doc = json::parse(R"({
    "a/b": 1, "m~n": 2, "$defs": {"a b": 3}, "": 4,
    "items": [10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20],
    "x": {"": {"y": 5}}
  })");
  struct Case {
    const char* pointer;
    const json* expected;  // nullptr: not found
  };
  // The table keeps addresses of these constants, so they have to outlive it.
  const json one = 1, two = 2, three = 3, four = 4, five = 5, ten = 10, twenty = 20;
  // "~1" stands for a slash and "~0" for a tilde, so "/a~1b" selects "a/b". "/" names the empty
  // member and gives 4. Index 11 is one past the last of eleven elements.
  const Case cases[] = {
      {"/a~1b", &one},       {"/m~0n", &two},     {"/$defs/a b", &three}, {"/", &four},
      {"/items/0", &ten},    {"/items/10", &twenty}, {"/x//y", &five},
      {"/items/00", nullptr}, {"/items/-1", nullptr}, {"/items/-", nullptr}, {"/items/+1", nullptr},
      {"/items/11", nullptr}, {"/items/1e1", nullptr}, {"/items/99999999999999999999999", nullptr},
      {"/a~2b", nullptr},    {"/m~", nullptr},     {"a", nullptr},        {"/missing", nullptr},
      {"/a~1b/0", nullptr},  {"/items/0/x", nullptr},
  };
  for (const auto& c : cases) {
    const json* got = evaluate_json_pointer(doc, c.pointer);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.pointer;
    } else {
      ASSERT_NE(got, nullptr) << c.pointer;
      EXPECT_EQ(*got, *c.expected) << c.pointer;
    }
  }
  // The empty pointer selects the document itself, not a copy.
  EXPECT_EQ(evaluate_json_pointer(doc, ""), &doc);
  // The answer points into the document itself.
  EXPECT_EQ(evaluate_json_pointer(doc, "/$defs/a b"), &doc["$defs"]["a b"]);
}

}  // namespace
