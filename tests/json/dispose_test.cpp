#include "json/dispose.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::json {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Nested `levels` deep, alternating arrays and objects, with a string at the bottom.
Json nested(int levels) {
  Json value = "bottom, long enough to live outside the small buffer";
  for (int i = 0; i < levels; ++i) {
    Json outer = i % 2 == 0 ? Json::array() : Json::object();
    if (outer.is_array()) {
      outer.push_back(std::move(value));
      outer.push_back(1);
    } else {
      outer["inner"] = std::move(value);
      outer["n"] = i;
    }
    value = std::move(outer);
  }
  return value;
}

TEST(Dispose, LeavesNullWhateverTheValue) {
  const char* texts[] = {
      "null", "true", "-3", "2.5", R"("text")", "[]", "{}",
      R"({"id":"chatcmpl-1","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}],"usage":{}})",
      R"([[[]],{"a":[{"b":{}}]},"s"])",
  };
  for (const char* text : texts) {
    Json value = Json::parse(text);
    dispose(value);
    EXPECT_TRUE(value.is_null()) << text;
  }
}

TEST(Dispose, HandsNestingPastItsAllowanceToTheDestructor) {
  // Far deeper than the levels emptied by hand: what is left must go without deep recursion.
  for (int levels : {1, 63, 64, 65, 200, 100000}) {
    Json value = nested(levels);
    dispose(value);
    EXPECT_TRUE(value.is_null()) << levels;
  }
}

TEST(Dispose, LeavesOtherValuesSharingNothingUntouched) {
  const Json kept = Json::parse(R"({"a":[1,{"b":"c"}]})");
  Json copy = kept;
  dispose(copy);
  EXPECT_EQ(kept, Json::parse(R"({"a":[1,{"b":"c"}]})"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::json
