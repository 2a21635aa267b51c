/*
 * Tests that the reasoning text of a message is its blocks' texts run together, and is empty when
 * the message has no usable reasoning array.
 */
#include "reasoning/reasoning_text.hpp"

#include <gtest/gtest.h>

namespace corvane::reasoning {
namespace CORVANE_UNITY_ID {

using nlohmann::json;

TEST(ReasoningText, JoinsBlockTextsWithoutSeparatorSkippingReplacements) {
  struct Case {
    const char* what;
    json message;
    std::string text;
  };
  // Two joining rules meet in the second row: summary parts inside one payload are separated by a
  // newline, but the next block follows directly, giving "s1\ns2!".
  const Case cases[] = {
      {"replacement skipped",
       {{"reasoning", json::array({{{"replace", true}, {"text", "x"}}, {{"text", "ab"}}, {{"text", "c"}}})}},
       "abc"},
      {"payload summary and plain text",
       {{"reasoning",
         json::array({{{"payload", {{"summary", json::array({{{"text", "s1"}}, {{"text", "s2"}}})}}}}, {{"text", "!"}}})}},
       "s1\ns2!"},
      {"blocks without text", {{"reasoning", json::array({{{"signature", "sig"}}, {{"data", "enc"}}})}}, ""},
      {"no array", {{"reasoning", "text"}}, ""},
      {"no member", {{"content", "hi"}}, ""},
      {"not an object", json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reasoning_text(c.message), c.text) << c.what;
}

}  // namespace
}  // namespace corvane::reasoning
