/*
 * Holds dump_text() to the output of nlohmann's dump(), byte for byte, over a table of values. The
 * expected text comes from calling dump() on the same value, so none is written out here. A second
 * test requires malformed UTF-8 to throw, both in a string value and in a member name.
 */
#include "json/dump_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace corvane::json {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// Every value of the table must come out exactly as nlohmann's dump() writes it.
TEST(DumpText, SameBytesAsDumpOverATableOfValues) {
  // Holds all 32 control characters, NUL included since each is appended as a char, then DEL,
  // quotes, a backslash and a slash.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7f \"quoted\" back\\slash /slash";
  const std::vector<Json> values = {
      Json(nullptr),
      Json(true),
      Json(false),
      Json(0),
      Json(-17),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(""),
      Json(controls),
      Json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad"),
      Json::array(),
      Json::object(),
      Json::array({Json::array(), Json::object(), 1, "x"}),
      Json{{"model", "m"},
           {"stream", false},
           {"messages", Json::array({Json{{"role", "user"}, {"content", "lorem \"ipsum\"\n\tdolor"}}})},
           {"n", 2},
           {"z\xc3\xa9\n", Json::object()}},
      // Left to dump() itself: doubles, binary values.
      Json{{"temperature", 0.7}, {"top_p", 1.0}, {"big", 1e300}, {"tiny", -1e-7}},
      Json::binary({1, 2, 3}),
      Json::array({1, Json{{"x", 0.5}}}),
  };
  for (const Json& v : values) {
    // The last argument escapes non-ASCII characters, so the trace stays readable ASCII whatever
    // the value holds.
    SCOPED_TRACE(v.dump(-1, ' ', true));
    EXPECT_EQ(dump_text(v), v.dump());
  }
}

TEST(DumpText, MalformedUtf8ThrowsAsDumpDoes) {
  for (const std::string& bad : {std::string("a\xff"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
    const Json in_value = Json::array({"ok", bad});
    // Confirms that dump() itself throws before the same is asked of dump_text().
    EXPECT_THROW((void)in_value.dump(), Json::exception);
    EXPECT_THROW((void)dump_text(in_value), Json::exception);
    Json in_name = Json::object();
    in_name[bad] = 1;
    EXPECT_THROW((void)dump_text(in_name), Json::exception);
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::json
