/*
 * Checks that expect_array gives access to a JSON array's own elements and answers anything else,
 * a null pointer included, with an error naming the given field.
 */
#include "proxy/wire/expect_array.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvane::proxy::wire {
namespace {

using nlohmann::json;

TEST(ExpectArray, GivesTheElementsOfAnArrayOnly) {
  const json list = json::parse(R"([1,"two",null])");
  const auto elements = expect_array(list, "include");
  ASSERT_TRUE(elements.has_value());
  ASSERT_EQ(elements->size(), 3u);
  EXPECT_EQ(&(*elements)[1], &list[1]);  // the value's own elements, not copies

  EXPECT_TRUE(expect_array(json::array(), "x")->empty());
  // json("[]") is a string that merely looks like an array, so it is refused too.
  for (const json& other : {json(nullptr), json(5), json("[]"), json::object(), json(true)}) {
    SCOPED_TRACE(other.dump());
    EXPECT_EQ(expect_array(other, "messages").error(), "messages must be an array");
  }
  EXPECT_EQ(expect_array(static_cast<const json*>(nullptr), "tool_search_output.tools").error(), "tool_search_output.tools must be an array");
}

}  // namespace
}  // namespace corvane::proxy::wire
