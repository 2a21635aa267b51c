/*
 * Exercises JSON reading under a budget of depth, nodes and bytes. The full read, the check that
 * builds no value and the read that builds only selected parts are run on the same texts and must
 * agree on acceptance and on the error. Failures come in two kinds, too complex for the budget or
 * invalid with a message and position, and the tests keep them apart. A separate function measures
 * finished values by the same charges.
 */
#include "json/bounded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.hpp"

namespace corvane::json {
namespace CORVANE_UNITY_ID {

// The fields are maximum depth, nodes and bytes, set high enough that the small texts below are
// not refused by the budget.
constexpr JsonBudget kWide{128, 1'000'000, 1'000'000'000};

// The innermost array is empty, so n gives exactly n levels and n nodes: 3 gives [[[]]].
std::string nested_arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(BoundedJson, ChargesMatchTheRules) {
  struct Case {
    const char* text;
    std::size_t nodes;
    std::size_t bytes;
  };
  // The rows follow from a few sums. A value costs 32, a string also its decoded length, an array
  // 128 more, and a member 80 plus its name: {"ab":"xyz"} is 32 + 82 + 35 = 149. Going from three
  // elements to four adds 160, 32 for the number and another 128 for the array.
  const Case cases[] = {
      {"[]", 1, 160},
      {"{}", 1, 32},
      {"[1,2,3]", 4, 256},
      {"[1,2,3,4]", 5, 416},
      {R"({"ab":"xyz"})", 2, 149},
      {R"("a\u00e9")", 1, 35},  // one letter and one escape that decodes to 2 bytes
      {"[[],[1]]", 4, 32 + 128 + 160 + 160 + 32},
      {R"("a string long enough to leave the small buffer")", 1, 32 + 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = json_from_str_bounded(c.text, kWide);
    ASSERT_TRUE(value.has_value());
    // Exactly on the limits is accepted; one below either is too complex.
    EXPECT_TRUE(json_from_str_bounded(c.text, {128, c.nodes, c.bytes}).has_value());
    // For the one-node rows this is a limit of zero, which refuses even an empty array.
    const auto fewer_nodes = json_from_str_bounded(c.text, {128, c.nodes - 1, c.bytes});
    ASSERT_FALSE(fewer_nodes.has_value());
    EXPECT_TRUE(fewer_nodes.error().too_complex());
    const auto fewer_bytes = json_from_str_bounded(c.text, {128, c.nodes, c.bytes - 1});
    ASSERT_FALSE(fewer_bytes.has_value());
    EXPECT_TRUE(fewer_bytes.error().too_complex());
    // The checker charges a value the reader built exactly as the reading did.
    EXPECT_EQ(json_value_within_budget(*value, kWide), (JsonCharge{c.nodes, c.bytes}));
    EXPECT_EQ(json_value_within_budget(*value, {128, c.nodes, c.bytes}), (JsonCharge{c.nodes, c.bytes}));
    // The checker has no error to report, so a value over budget gives an empty result instead of
    // a charge.
    EXPECT_EQ(json_value_within_budget(*value, {128, c.nodes, c.bytes - 1}), std::nullopt);
  }
}

// The cost follows the text read, not the value kept: the first a is overwritten, yet its name and
// number stay charged. The three nodes are the object and both numbers.
TEST(BoundedJson, RepeatedMemberIsChargedTwice) {
  const char* text = R"({"a":1,"a":2})";
  // 32 for the object, then for each member 80 plus its one-byte name and 32 for its number, 258
  // in all.
  const std::size_t bytes = 32 + 81 + 32 + 81 + 32;
  EXPECT_TRUE(json_from_str_bounded(text, {128, 3, bytes}).has_value());
  EXPECT_TRUE(json_from_str_bounded(text, {128, 3, bytes - 1}).error().too_complex());
  EXPECT_TRUE(json_from_str_bounded(text, {128, 2, bytes}).error().too_complex());
}

TEST(BoundedJson, DepthLimits) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    bool accepted;
  };
  // A scalar takes up a level of its own: [[]] fits in depth 2, but [[1]] needs 3. An empty
  // container adds nothing below itself.
  const Case cases[] = {
      {"1", 1, true}, {"[]", 1, true}, {"[1]", 1, false}, {"[[]]", 2, true}, {"[[1]]", 2, false},
      {"{}", 1, true}, {R"({"a":null})", 1, false}, {nested_arrays(64), 64, true}, {nested_arrays(65), 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Nodes and bytes are ample for these texts, so a refusal comes from the depth.
    const JsonBudget budget{c.max_depth, 1000, 1'000'000};
    const auto value = json_from_str_bounded(c.text, budget);
    EXPECT_EQ(value.has_value(), c.accepted);
    if (!value) {
      EXPECT_TRUE(value.error().too_complex());
    } else {
      EXPECT_TRUE(json_value_within_budget(*value, budget).has_value());
    }
  }
  // A value built by another parser is measured too; this one has three levels against a limit of
  // two.
  EXPECT_FALSE(json_value_within_budget(nlohmann::json::parse("[[1]]"), {2, 100, 10000}).has_value());
}

// The reader has a nesting limit of its own besides the budget: 127 levels pass and the 128th
// bracket is a syntax error at column 128. Callers can therefore see deep input reported as
// invalid, without too_complex() being set.
TEST(BoundedJson, ReaderNestingLimitIsInvalidNotTooComplex) {
  EXPECT_TRUE(json_from_str_bounded(nested_arrays(127), UPSTREAM_JSON_BUDGET).has_value());
  const auto deep = json_from_str_bounded(nested_arrays(128), UPSTREAM_JSON_BUDGET);
  ASSERT_FALSE(deep.has_value());
  ASSERT_FALSE(deep.error().too_complex());
  EXPECT_EQ(deep.error().error->message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().error->column, 128u);

  // 65 levels are within the reader's own limit, so here it is the budget that refuses, and the
  // failure is of the other kind.
  const auto oauth = json_from_str_bounded(nested_arrays(65), OAUTH_JSON_BUDGET);
  ASSERT_FALSE(oauth.has_value());
  EXPECT_TRUE(oauth.error().too_complex());
}

TEST(BoundedJson, HugeNestingNeitherCrashesNorRecurses) {
  const std::string opens(1'000'000, '[');
  const auto a = json_from_slice_bounded(opens, REQUEST_JSON_BUDGET);
  ASSERT_FALSE(a.has_value());
  EXPECT_FALSE(a.error().too_complex());
  // The largest size_t in every field takes the budget out of play, leaving the reader's own
  // nesting limit to stop the million brackets before they can exhaust the stack.
  const auto b = json_from_slice_bounded(opens, {std::size_t(-1), std::size_t(-1), std::size_t(-1)});
  ASSERT_FALSE(b.has_value());
  EXPECT_FALSE(b.error().too_complex());
  std::string objects;
  // Objects are nested as well, because a limit applied to arrays alone would let this text
  // through.
  for (int i = 0; i < 200'000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(json_from_slice_bounded(objects, REQUEST_JSON_BUDGET).has_value());
}

TEST(BoundedJson, NodeLimit) {
  // Three nodes are an array and two numbers. With three elements there are four, and the object
  // with three members also has four, since names are not counted as nodes.
  const JsonBudget three{128, 3, 1'000'000};
  EXPECT_TRUE(json_from_str_bounded("[1,2]", three).has_value());
  const auto r = json_from_str_bounded("[1,2,3]", three);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().too_complex());
  EXPECT_FALSE(json_value_within_budget(nlohmann::json::parse("[1,2,3]"), three).has_value());
  EXPECT_FALSE(json_value_within_budget(nlohmann::json::parse(R"({"a":1,"b":2,"c":3})"), three).has_value());
}

TEST(BoundedJson, ValuesKeepTheirKindAndLastDuplicate) {
  // The numbers sit on the edges of the integer types: 18446744073709551615 is the largest
  // unsigned 64-bit value, one more no longer fits and becomes a double, and the lowest signed
  // value must not overflow while its minus sign is applied.
  const auto v = json_from_str_bounded(
      R"({"b":1,"a":1,"a":2,"u":18446744073709551615,"s":-5,"big":18446744073709551616,"min":-9223372036854775808,)"
      R"("f":1.0,"neg0":-0,"e":1E2,"arr":[true,false,null,"x\n"]})",
      kWide);
  ASSERT_TRUE(v.has_value()) << v.error().error->to_string();
  EXPECT_EQ(v->at("a"), 2);
  EXPECT_TRUE(v->at("u").is_number_unsigned());
  EXPECT_EQ(v->at("u").get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(v->at("s").is_number_integer() && !v->at("s").is_number_unsigned());
  EXPECT_EQ(v->at("s").get<std::int64_t>(), -5);
  EXPECT_TRUE(v->at("big").is_number_float());
  EXPECT_EQ(v->at("big").get<double>(), 18446744073709551616.0);
  EXPECT_EQ(v->at("min").get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v->at("f").is_number_float());
  EXPECT_TRUE(v->at("e").is_number_float());
  // An integer cannot hold a negative zero, so -0 is read as a double to keep its sign.
  EXPECT_TRUE(std::signbit(v->at("neg0").get<double>()));
  // The object keeps its members sorted by name, so a is written before b although b was read
  // first.
  EXPECT_EQ(to_json_string(*json_from_str_bounded(R"({"b":1,"a":1,"a":2})", kWide)), R"({"a":2,"b":1})");
}

// Scalars are built in their slot once read, arrays and objects before they are filled: names and values that
// both decode escapes, and repeated names whose kind changes, must come out as the reference reader has them.
TEST(BoundedJson, EscapedNamesValuesAndRepeatsAsTheReferenceReads) {
  const char* texts[] = {
      R"({"n\u00e9":"v\n\u00e9","x":1})",
      R"({"a\"b":{"c\td":"e\\f","c\td":["g\/h",{"i\u0041":"j\u00e9k"}]}})",
      R"({"r":1,"r":[1,{"s":2}],"r":{"t":"u\n"},"r":"last"})",
      R"({"r":{"t":1},"r":null,"q":[],"q":[[]],"q":true})",
      R"([{"k\n":"v\n"},"w\u00e9",{"k\n":{"k\n":"\ud83d\ude00"}}])",
      R"({"longer name that is escaped \u00e9 and long":"a value that is escaped \n and long as well"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto value = json_from_str_bounded(text, kWide);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, nlohmann::json::parse(text));
    // The check that builds no value has to get through the same escapes and repeated names.
    EXPECT_TRUE(json_check_bounded(text, kWide).has_value());
  }
}

TEST(BoundedJson, InvalidDocumentsCarryTheReadersError) {
  struct Case {
    std::string text;
    const char* message;
    std::size_t line;
    std::size_t column;
  };
  // Lines and columns start at 1, and input that ends early is reported one past its last byte:
  // "[nul" has four bytes and gives column 5. A bad number or string is placed where the number or
  // the faulty bytes begin, and a byte order mark is not skipped but refused as an unexpected
  // value.
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 1},
      {" \n\t", "EOF while parsing a value", 2, 2},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"{} x", "trailing characters", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {"[1e400]", "number out of range", 1, 2},
      {"[-1e400]", "number out of range", 1, 2},
      {"\"\xC3\x28\"", "invalid UTF-8 in string", 1, 2},
      {"\"\\ud800\"", "lone leading surrogate in hex escape", 1, 2},
      {"{\n  \"a\": tru\n}", "expected ident", 2, 11},
      {"[nul", "EOF while parsing a value", 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = json_from_slice_bounded(c.text, kWide);
    ASSERT_FALSE(r.has_value());
    // The optional must be known to hold an error before it is dereferenced below.
    ASSERT_TRUE(r.error().error.has_value());
    EXPECT_EQ(*r.error().error, (JsonError{c.message, c.line, c.column}));
  }
  // Whitespace after the value is not trailing text; all four JSON whitespace characters are
  // accepted there.
  EXPECT_TRUE(json_from_str_bounded("{} \n\r\t ", kWide).has_value());
}

// Whether a document is too complex must depend on the budget and not on its text, so this string
// is accepted both as a name and as a value.
TEST(BoundedJson, MarkerTextIsAnOrdinaryString) {
  const auto v = json_from_str_bounded(R"({"corvane-json-complexity-limit":"corvane-json-complexity-limit"})", kWide);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("corvane-json-complexity-limit"), "corvane-json-complexity-limit");
  // Invalid text around the marker is still reported as invalid, with its error.
  const auto bad = json_from_str_bounded(R"(["corvane-json-complexity-limit" x])", kWide);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().too_complex());
}

TEST(BoundedJson, OrdinaryReader) {
  EXPECT_EQ(parse_json(R"({"k":[1,"two"]})").value(), nlohmann::json::parse(R"({"k":[1,"two"]})"));
  // No budget is passed to parse_json, yet the nesting limit of the reader still holds.
  EXPECT_EQ(parse_json(nested_arrays(128)).error().message, "recursion limit exceeded");
}

// The check without a value must answer exactly as the read: accepted, too complex, or the same syntax error.
TEST(BoundedJson, CheckAgreesWithTheRead) {
  const char* texts[] = {"[]", "{}", "[1,2,3,4,5]", R"({"ab":"xyz","ab":[null,true]})", R"("a\u00e9")", "[[],[1]]",
                         "  {\"a\":1}\n", R"({"a":1} x)", "[1,", R"({"a")", "\"\\x\"", "tru", "-", "[1]]"};
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.push_back(nested_arrays(127));
  all.push_back(nested_arrays(128));
  // This makes an array of 20,000 zeros, 20,001 nodes counting the array, so that a long flat text
  // is tried besides the deep ones.
  std::string zeros = "[0";
  for (int i = 1; i < 20000; ++i) zeros += ",0";
  all.push_back(zeros + "]");
  // The last three budgets are tight in depth, nodes and bytes in turn. [[],[1]] has 3 levels, 4
  // nodes and 512 bytes, so it just fits the first two of them and is refused by the third for its
  // bytes.
  const JsonBudget budgets[] = {kWide, STREAM_JSON_BUDGET, {3, 100, 10000}, {128, 4, 1000}, {128, 100, 200}};
  for (const auto& text : all) {
    for (const auto& budget : budgets) {
      // The trace is cut to 40 characters because some of the texts run to tens of thousands.
      SCOPED_TRACE(text.substr(0, 40));
      const auto read = json_from_str_bounded(text, budget);
      const auto check = json_check_bounded(text, budget);
      ASSERT_EQ(read.has_value(), check.has_value());
      if (read) continue;
      EXPECT_EQ(read.error().too_complex(), check.error().too_complex());
      // The syntax errors are compared only when both sides report invalid text; a result that is
      // too complex is not assumed to carry one.
      if (!read.error().too_complex()) {
        EXPECT_EQ(*read.error().error, *check.error().error);
      }
    }
  }
}

// Selections used below: member "keep" in full, "names" with its member names only, "list" with each element's
// "id" only; the rest dropped.
constexpr JsonSelection kSelectWhole{true, {}, false, nullptr};
constexpr JsonSelection kSelectNames{false, {}, true, nullptr};
// The null pointer sets no narrower selection for id, so its value is built: {"id":1,"t":"y"}
// becomes {"id":1}.
constexpr JsonMemberSelection kSelectIdMembers[] = {{"id", nullptr}};
constexpr JsonSelection kSelectId{false, kSelectIdMembers, false, nullptr};
// The fourth field applies a selection to each element of an array. Selections refer to one
// another by pointer, so the inner ones are declared first and must live as long as the outer ones
// are used.
constexpr JsonSelection kSelectIds{false, {}, false, &kSelectId};
constexpr JsonMemberSelection kSelectMembers[] = {
    {"keep", &kSelectWhole}, {"names", &kSelectNames}, {"list", &kSelectIds}};
// With no element selection at this level, the member list narrows a root object only; a root
// array is built in full.
constexpr JsonSelection kSelectSome{false, kSelectMembers, false, nullptr};

// Leaving parts unbuilt must not change what is accepted: the same outcome and error as the full read, always.
TEST(BoundedJson, SelectedReadFailsExactlyWhenTheFullReadFails) {
  const char* texts[] = {R"({"keep":[1,2],"drop":"x","names":{"a":"long text","b":[1]},"list":[{"id":1,"t":"y"},2]})",
                         R"({"drop":{"deep":[[[[1]]]]},"keep":1})", R"({"drop":"\x"})", R"({"drop":[1,})",
                         R"({"keep":1,"drop":"a"} x)", R"({"names":{"a":tru}})", "[1,2,3]", R"("text")"};
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  // The object around the arrays is a level too: 127 arrays make 128 levels, one more than the
  // reader allows, while 126 just pass. Both sit under a dropped member, where the limit must
  // still apply.
  all.push_back("{\"drop\":" + nested_arrays(127) + "}");
  all.push_back("{\"drop\":" + nested_arrays(126) + "}");
  std::string zeros = "{\"drop\":[0";
  for (int i = 1; i < 20000; ++i) zeros += ",0";
  // The zeros are dropped from the result but still have to be charged, or the selected read would
  // accept a text that the full read refuses.
  all.push_back(zeros + "]}");
  const JsonBudget budgets[] = {kWide, STREAM_JSON_BUDGET, {3, 100, 10000}, {128, 4, 1000}, {128, 100, 200}};
  for (const auto& text : all) {
    for (const auto& budget : budgets) {
      SCOPED_TRACE(text.substr(0, 40));
      const auto full = json_from_str_bounded(text, budget);
      const auto selected = json_from_str_bounded_selected(text, budget, kSelectSome);
      ASSERT_EQ(full.has_value(), selected.has_value());
      if (full) continue;
      EXPECT_EQ(full.error().too_complex(), selected.error().too_complex());
      if (!full.error().too_complex()) {
        EXPECT_EQ(*full.error().error, *selected.error().error);
      }
    }
  }
}

TEST(BoundedJson, SelectedReadBuildsOnlyTheSelection) {
  struct Case {
    const char* text;
    const char* built;
  };
  // A selection narrows only the kind of value it describes. Under list, the elements [3] and 4
  // are no objects and stay whole, and a scalar under names is kept. An object under list comes
  // out empty, because that selection describes elements and names no members. For a repeated keep
  // the last value wins, as in the full read.
  const Case cases[] = {
      {R"({"keep":{"a":[1,"x"]},"drop":"text","names":{"a":"long text","b":[1]},"list":[{"id":1,"t":"y"},[3],4]})",
       R"({"keep":{"a":[1,"x"]},"list":[{"id":1},[3],4],"names":{"a":null,"b":null}})"},
      {R"({"names":"scalar","list":{"id":2,"x":1}})", R"({"list":{},"names":"scalar"})"},
      {R"({"keep":1,"keep":{"b":2}})", R"({"keep":{"b":2}})"},
      {R"([{"keep":1,"drop":2}])", R"([{"drop":2,"keep":1}])"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto selected = json_from_str_bounded_selected(c.text, kWide, kSelectSome);
    ASSERT_TRUE(selected.has_value());
    // Members are written in name order, so the expected texts are sorted and do not follow the
    // order of the input.
    EXPECT_EQ(to_json_string(*selected), c.built);
  }
}

}  // namespace
}  // namespace corvane::json
