/*
 * Holds the JSON writer to literal texts, to the bytes nlohmann's dump() gives, and to what the
 * bounded reader gets back from the output. The writing calls append to a string the caller owns,
 * so several tests start from a prefix that has to survive. Malformed UTF-8 and doubles separate
 * the two value writers: the main one replaces bad bytes and writes numbers in its own layout,
 * while the strict one returns false. The length count has to agree with the main writer.
 */
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/bounded.hpp"

namespace corvane::json {
namespace CORVANE_UNITY_ID {

std::string dbl(double d) {
  std::string out;
  append_json_double(out, d);
  return out;
}

TEST(JsonWrite, DoubleLayout) {
  struct Case {
    double value;
    const char* want;
  };
  // Whole values keep a trailing .0, so they read back as floats. Plain notation reaches up to
  // 1e15 here and down to 0.00001; 1e16 and 1e-6 already take an exponent, without plus sign or
  // padding zero. The literal ending in .7 is stored as .75, as doubles of that size lie 0.25
  // apart, and one decimal is enough to identify it, giving .8. JSON has no NaN or infinity, hence
  // null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1e300, "1e300"},
      {-1.5e300, "-1.5e300"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dbl(c.value), c.want) << c.want;
}

TEST(JsonWrite, DoublesReadBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200'000; ++i) {
    // Raw bit patterns reach subnormals and extreme exponents that a uniform range of values would
    // hardly touch. About 1 in 2048 has the exponent field of NaN or infinity and is skipped,
    // since null can't come back as a number.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = dbl(d);
    const auto back = json_from_str_bounded(text, REQUEST_JSON_BUDGET);
    ASSERT_TRUE(back.has_value()) << text;
    // The type check comes first because get_ref<const double&> throws on an integer, which is
    // what a lost .0 would produce.
    ASSERT_TRUE(back->is_number_float()) << text;
    // Comparing bytes tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::memcmp(&d, &back->get_ref<const double&>(), sizeof d), 0) << text;
  }
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string text;
    const char* want;
  };
  // The two bytes left of a cut three-byte character give two U+FFFD, one for each byte. The
  // explicit length 4 keeps the leading zero byte in the string, and the split literal after \xFF
  // stops the hex escape from swallowing the b of byte.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"0123456789abcdef0123456789\x1b", R"("0123456789abcdef0123456789\u001b")"},
      {"bad\xFF" "byte", "\"bad\xEF\xBF\xBD" "byte\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, CompactAndPretty) {
  const auto v = nlohmann::json::parse(
      R"({"b":[1,-2,3.5,true,null],"a":{"x":"y","e":{},"l":[]},"u":18446744073709551615,"f":2.0})");
  EXPECT_EQ(to_json_string(v), R"({"a":{"e":{},"l":[],"x":"y"},"b":[1,-2,3.5,true,null],"f":2.0,"u":18446744073709551615})");
  EXPECT_EQ(to_json_pretty(v),
            "{\n"
            "  \"a\": {\n"
            "    \"e\": {},\n"
            "    \"l\": [],\n"
            "    \"x\": \"y\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    3.5,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"f\": 2.0,\n"
            "  \"u\": 18446744073709551615\n"
            "}");
  EXPECT_EQ(to_json_pretty(nlohmann::json::array()), "[]");
  EXPECT_EQ(to_json_pretty(nlohmann::json("s")), "\"s\"");
  std::string out = "x";
  append_json(out, nlohmann::json{{"k", nullptr}});
  EXPECT_EQ(out, R"(x{"k":null})");
}

TEST(JsonWrite, RoundTripThroughReader) {
  // The input already has sorted names, no spaces and the writer's own number forms, so writing it
  // again has to give the same text. The last integer must stay an integer: as a double it would
  // round up to 18446744073709551616.
  const std::string text =
      R"({"a":[1,-1,0.5,1e-7,1e300,"\u0001\"\\é😀",{"n":null,"t":true}],"b":-9223372036854775808,"c":18446744073709551615})";
  const auto v = json_from_str_bounded(text, REQUEST_JSON_BUDGET);
  ASSERT_TRUE(v.has_value());
  const std::string written = to_json_string(*v);
  EXPECT_EQ(written,
            R"({"a":[1,-1,0.5,1e-7,1e300,"\u0001\"\\é😀",{"n":null,"t":true}],"b":-9223372036854775808,"c":18446744073709551615})");
  EXPECT_EQ(*json_from_str_bounded(written, REQUEST_JSON_BUDGET), *v);
}

TEST(JsonWrite, ObjectWriterKeepsDeclaredOrder) {
  std::string out;
  // Members appear in call order here, unlike those of a nlohmann::json object, which are sorted:
  // the nested value below comes out with a before z.
  JsonObjectWriter w(out);
  w.string("model", "m\"1");
  w.number("created", std::int64_t{-3});
  w.number("tokens", std::uint64_t{7});
  w.number("cost", 0.25);
  w.boolean("stream", false);
  w.null("usage");
  w.raw("raw", "[1,2]");
  w.value("extra", nlohmann::json{{"z", 1}, {"a", 2}});
  // key() writes the name and returns the string to append to, so exactly one value has to follow
  // before the next member.
  append_json_string(w.key("last"), "x");
  w.finish();
  EXPECT_EQ(out,
            R"({"model":"m\"1","created":-3,"tokens":7,"cost":0.25,"stream":false,"usage":null,"raw":[1,2],)"
            R"("extra":{"a":2,"z":1},"last":"x"})");
  std::string empty;
  JsonObjectWriter(empty).finish();
  EXPECT_EQ(empty, "{}");
}

// Short texts take a one-append path: every length around its limit, with a byte that needs escaping (or a
// multi-byte character) at every position, must come out as dump() writes it, as names and as values.
TEST(JsonWrite, ShortAndLongTextsAsDumpWritesThem) {
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const std::string& odd : std::vector<std::string>{"", "\"", "\\", "\n", std::string(1, '\x01'), "\x7f",
                                                         "\xc3\xa9"}) {
      // Inserting nothing gives the same text at any position, so the empty string steps by length
      // + 1 and runs once. With length 3, the other strings are tried at 0, 1, 2 and 3.
      for (std::size_t at = 0; at <= length; at += (odd.empty() ? length + 1 : 1)) {
        std::string text(length, 'k');
        text.insert(at, odd);
        SCOPED_TRACE(testing::PrintToString(text));
        std::string value;
        append_json_string(value, text);
        EXPECT_EQ(value, nlohmann::json(text).dump());
        std::string object;
        JsonObjectWriter w(object);
        w.number("a", std::uint64_t{1});
        w.string(text, text);
        w.finish();
        const std::string quoted = nlohmann::json(text).dump();
        EXPECT_EQ(object, "{\"a\":1," + quoted + ":" + quoted + "}");
        // The same text as a member name of a value, sorted before or after "a", through both value writers.
        nlohmann::json members = nlohmann::json::object();
        members["a"] = 1;
        members[text] = text;
        EXPECT_EQ(to_json_string(members), members.dump());
        std::string strict;
        EXPECT_TRUE(append_json_without_doubles(strict, members));
        EXPECT_EQ(strict, members.dump());
      }
    }
  }
}

// The dump()-alike writer either writes dump()'s bytes or refuses, wherever in the value the refused part sits.
TEST(JsonWrite, WithoutDoublesWritesDumpOrRefuses) {
  using Json = nlohmann::json;
  const std::string long_text(40, 'q');
  const std::vector<Json> written = {
      Json(nullptr), Json(true), Json(-3), Json(std::uint64_t{18446744073709551615ULL}), Json("caf\xc3\xa9"),
      Json(long_text + "\"\n"), Json::array({1, "two", Json::object()}),
      Json{{"b", Json::array({Json{{"c", "d"}}})}, {"a\t", nullptr}},
  };
  for (const Json& v : written) {
    SCOPED_TRACE(v.dump());
    std::string out = "prefix";
    EXPECT_TRUE(append_json_without_doubles(out, v));
    EXPECT_EQ(out, "prefix" + v.dump());
  }
  Json bad_name = Json::object();
  bad_name["ok"] = 1;
  bad_name[long_text + "\xff"] = 2;
  // Whole-valued doubles are refused too, such as the 1.0 two arrays deep. For the cut sequence,
  // the encoded surrogate and the bad name, dump() throws, so there are no bytes to match.
  const std::vector<Json> refused = {
      Json(0.5),
      Json::binary({1}),
      Json(Json::value_t::discarded),
      Json::array({1, "x", Json::array({2, 1.0})}),
      Json{{"a", 1}, {"z", Json{{"y", Json::binary({})}}}},
      Json::array({"fine", long_text + "\xc3"}),
      Json::array({"fine", "\xed\xa0\x80"}),
      bad_name,
  };
  for (const Json& v : refused) {
    std::string out;
    EXPECT_FALSE(append_json_without_doubles(out, v));
  }
}

// Gathered pieces reach the text in order, however many there are, also around writes made between flushes.
TEST(JsonWrite, PiecesAppendInOrderPastTheirBuffer) {
  std::string out = "[";
  std::string want = "[";
  JsonPieces pieces(out);
  for (std::uint64_t i = 0; i < 200; ++i) {
    pieces.piece(R"({"count_of_something_long":)").count(i * 18446744073709551ull).piece("},");
    want += R"({"count_of_something_long":)" + std::to_string(i * 18446744073709551ull) + "},";
    if (i % 50 == 0) {
      // Pieces may still sit in the buffer, so a direct write to out needs a flush first, or it
      // would land ahead of them.
      pieces.flush();
      append_json_string(out, "x\n");
      want += R"("x\n")";
    }
  }
  pieces.piece("null]").flush();
  want += "null]";
  EXPECT_EQ(out, want);
}

TEST(JsonTextLength, CountsWhatTheCompactWriterWrites) {
  std::vector<nlohmann::json> values = {
      nullptr, true, false, 0, -17, std::uint64_t{18446744073709551615u}, 1.0, 0.1, 1e300, -0.0, 1e-7,
      "", "plain", "quote\" back\\ ctl\b\f\n\r\t\x01\x1f end", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      std::string("bad \xC3 utf8 \xFF\xFE"), nlohmann::json::array(), nlohmann::json::object(),
      nlohmann::json::parse(R"({"b":[1,2.5,{"c\n":null}],"a":"x","":{}})"),
      nlohmann::json::binary({1, 200, 3}),
  };
  // Indexes 13, 15 and 18 are the escaped text, the malformed UTF-8 and the nested object; an
  // entry inserted earlier in the list would shift them.
  values.push_back(nlohmann::json::array({values[13], values[15], values[18]}));
  for (const auto& v : values) EXPECT_EQ(json_text_length(v), to_json_string(v).size()) << to_json_string(v);
}

}  // namespace
}  // namespace corvane::json
