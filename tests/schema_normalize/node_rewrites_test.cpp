/*
 * Checks rewrites and queries on JSON Schema nodes, mostly through tables of input and expected
 * JSON text. The two rewriting functions edit a node in place, so their tests parse a fresh node
 * per row and compare the whole result, including rows where nothing may change. The null queries
 * and the pattern stripper are judged by their return value. Expected texts list object keys
 * alphabetically, because nlohmann::json stores them sorted and the comparison is on text.
 */
#include "schema/node_rewrites.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace CORVANE_UNITY_ID {

using corvane::schema::collapse_nullable_any_of;
using corvane::schema::fold_constraint_into_description;
using corvane::schema::non_null_members;
using corvane::schema::schema_allows_null;
using corvane::schema::strip_lookaround;
using nlohmann::json;

std::string text(const json& v) { return corvane::json::to_json_string(v); }

struct Fold {
  const char* keyword;
  const char* value;  // JSON text
};

struct FoldCase {
  const char* node;  // JSON text
  // Applied in order to one node, so a row can show what a repeated keyword does: minimum 0, 0 and
  // 5 leave just "(minimum: 0)", the first one written.
  std::vector<Fold> folds;
  const char* description;  // expected "description" as JSON text; nullptr: the node is unchanged
};

TEST(FoldConstraint, WritesTheConstraintIntoTheDescription) {
  const FoldCase cases[] = {
      {R"({"description":"Age"})", {{"minimum", "0"}}, R"j("Age (minimum: 0)")j"},
      {R"({})", {{"pattern", R"("^[a-z]+$")"}}, R"j("(pattern: ^[a-z]+$)")j"},
      {R"({})", {{"enum", R"(["a",1])"}}, R"j("(enum: [\"a\",1])")j"},
      {R"({})", {{"default", R"("x")"}}, R"j("(default: \"x\")")j"},
      {R"({})", {{"format", R"("date-time")"}}, R"j("(format: date-time)")j"},
      {R"({})", {{"format", "3"}}, R"j("(format: 3)")j"},
      {R"({})", {{"const", R"("date-time")"}}, R"j("(const: \"date-time\")")j"},
      {R"({})", {{"pattern", R"("a\"b\\c")"}}, R"j("(pattern: a\"b\\c)")j"},
      {R"({})", {{"examples", R"([{"b":1.5,"a":"\n"}])"}}, R"j("(examples: [{\"a\":\"\\n\",\"b\":1.5}])")j"},
      {R"({})", {{"minimum", "0"}, {"minimum", "0"}, {"minimum", "5"}}, R"j("(minimum: 0)")j"},
      {R"j({"description":"Count (minimum: 0)"})j", {{"maximum", "10"}}, R"j("Count (minimum: 0) (maximum: 10)")j"},
      {R"({"description":"d"})", {{"title", R"("t")"}}, nullptr},
      {R"({})", {{"minimumish", "1"}}, nullptr},
      {R"({"description":7})", {{"minimum", "0"}}, R"j("(minimum: 0)")j"},
      {R"({"description":"   "})", {{"minimum", "0"}}, R"j("(minimum: 0)")j"},
      {R"({"description":"\u3000 x "})", {{"minimum", "0"}}, R"j("x  (minimum: 0)")j"},
      {R"({"description":"\u00a0\u2028\t"})", {{"readOnly", "true"}}, R"j("(readOnly: true)")j"},
  };
  for (const auto& c : cases) {
    json node = json::parse(c.node);
    // The fold edits node itself, so the comparisons below need a copy taken before the first
    // call.
    const json before = node;
    for (const auto& f : c.folds) fold_constraint_into_description(node, f.keyword, json::parse(f.value));
    if (c.description == nullptr) {
      EXPECT_EQ(node, before) << c.node;
      continue;
    }
    // Stops the test when the key is missing; operator[] on a non-const json would otherwise
    // insert a null "description" and hide the cause.
    ASSERT_TRUE(node.contains("description")) << c.node;
    EXPECT_EQ(text(node["description"]), c.description) << c.node;
    // Only the description changes.
    node.erase("description");
    json rest = before;
    rest.erase("description");
    EXPECT_EQ(node, rest) << c.node;
  }
}

TEST(CollapseNullableAnyOf, MergesTheOneSchemaBesideNullMembers) {
  struct Case {
    const char* node;
    bool add_nullable;
    // Expected return value: true means the node was refused, not that it was changed.
    bool failed;
    const char* expected;
  };
  // A collapse needs at least one null member and exactly one other. The outer "description" wins
  // over the member's, yet add_nullable overwrites an outer "nullable":false with true. Two
  // non-null members leave the node alone and report no failure, while the boolean member beside
  // null reports failure and also leaves the node as it was.
  const Case cases[] = {
      {R"({"description":"Optional name","anyOf":[{"type":"string","description":"Name","maxLength":5},{"type":"null"}]})",
       true, false, R"({"description":"Optional name","maxLength":5,"nullable":true,"type":"string"})"},
      {R"({"anyOf":[{"type":"null"},{"type":"integer"},{"type":"null"}]})", true, false,
       R"({"nullable":true,"type":"integer"})"},
      {R"({"anyOf":[{"type":"null"},{"type":"integer"},{"type":"null"}]})", false, false, R"({"type":"integer"})"},
      {R"({"anyOf":[{"type":"integer"}]})", true, false, R"({"anyOf":[{"type":"integer"}]})"},
      {R"({"anyOf":[{"type":"null"}]})", true, false, R"({"anyOf":[{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"null"},{"type":"null"}]})", true, false, R"({"anyOf":[{"type":"null"},{"type":"null"}]})"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"},{"type":"null"}]})", true, false,
       R"({"anyOf":[{"type":"string"},{"type":"integer"},{"type":"null"}]})"},
      {R"({"anyOf":[true,{"type":"null"}]})", true, true, R"({"anyOf":[true,{"type":"null"}]})"},
      {R"({"anyOf":[{"type":["string","null"]},{"type":"null"}]})", true, false,
       R"({"nullable":true,"type":["string","null"]})"},
      {R"({"anyOf":[{"nullable":false,"type":"string"},{"type":"null"}],"nullable":false})", true, false,
       R"({"nullable":true,"type":"string"})"},
      {R"({"anyOf":{"type":"string"}})", true, false, R"({"anyOf":{"type":"string"}})"},
      {R"({"type":"string"})", true, false, R"({"type":"string"})"},
  };
  for (const auto& c : cases) {
    json node = json::parse(c.node);
    EXPECT_EQ(collapse_nullable_any_of(node, c.add_nullable), c.failed) << c.node;
    EXPECT_EQ(text(node), c.expected) << c.node;
  }
}

TEST(NonNullMembers, OnlyTheExactNullTypeCountsAsNull) {
  const json members = json::parse(R"([{"type":"null"},{"type":["null"]},true,{},{"type":"string"},{"type":"null","x":1}])");
  // The result holds pointers into members, so that array must outlive it. Indices 0 and 5 are
  // left out because their "type" is the string "null", whatever keys sit beside it; index 1, with
  // ["null"], stays.
  const auto rest = non_null_members(members);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0], &members[1]);
  EXPECT_EQ(rest[1], &members[2]);
  EXPECT_EQ(rest[2], &members[3]);
  EXPECT_EQ(rest[3], &members[4]);
}

TEST(SchemaAllowsNull, FollowsTypeAndAnyOfOnly) {
  // Null is found in "type", as a string or an array entry, and recursively through an "anyOf"
  // array. An object under "anyOf" and a schema that is not an object both give false.
  const std::pair<const char*, bool> cases[] = {
      {R"({"type":"null"})", true},
      {R"({"type":["string","null"]})", true},
      {R"({"anyOf":[{"type":"string"},{"anyOf":[{"type":"null"}]}]})", true},
      {R"({"oneOf":[{"type":"null"}]})", false},
      {R"({"type":"string","nullable":true})", false},
      {R"({"allOf":[{"type":"null"}]})", false},
      {R"({"const":null})", false},
      {R"({"enum":[null]})", false},
      {R"({"type":["string"]})", false},
      {R"(null)", false},
      {R"(true)", false},
      {R"({"anyOf":{"type":"null"}})", false},
  };
  for (const auto& [schema, expected] : cases) EXPECT_EQ(schema_allows_null(json::parse(schema)), expected) << schema;
}

TEST(StripLookaround, DropsLookaroundGroupsOrRefusesMalformedPatterns) {
  // std::nullopt means refused, unlike "", which is left when the pattern was nothing but
  // lookaround. A ")" that is escaped or inside a class closes no group, so "(?=[)]" counts as
  // unterminated. The raw string R"(ab\)" holds a, b and a backslash, hence a dangling escape.
  // Unbalanced ordinary parentheses, as in "(a))(", pass through.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(^(?=.*\d)[a-z]+$)", "^[a-z]+$"},
      {"a(?<!b)c", "ac"},
      {"a(?<=b)c(?!d)", "ac"},
      {"(?=a(?!b))c", "c"},
      {"(?=[)])x", "x"},
      {R"((?=\))x)", "x"},
      {"(?:ab)(?<x>c)", "(?:ab)(?<x>c)"},
      {"[(?=]x", "[(?=]x"},
      {R"(\(?=a))", R"(\(?=a))"},
      {R"([\]](?=a))", R"([\]])"},
      {"(?=a)", ""},
      {"", ""},
      {"(a))(", "(a))("},
      {"\xC3\xA9(?=\xC3\xA9)\xC3\xA9", "\xC3\xA9\xC3\xA9"},
      {"(?=ab", std::nullopt},
      {"(?=[)]", std::nullopt},
      {R"(ab\)", std::nullopt},
      {"[ab", std::nullopt},
      {R"((?=a\)", std::nullopt},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(strip_lookaround(pattern), expected) << pattern;
}

}  // namespace
