/*
 * Pins down the observable behaviour of compiled schema validators: which schemas compile, which
 * values pass, and what the reported violations contain. Most tests go through `compile`, which
 * expects success, while tests of rejected schemas call `compile_schema_validator` directly and
 * inspect the error. Validation is then checked through `is_valid` for the verdict and `validate`
 * for the ordered list of violations. Several tests feed hostile shapes, such as cycles, deep
 * nesting and doubling work, and require a failure result instead of a hang or crash. The last two
 * tests cover the pattern translator and the format checker on their own.
 */
#include "schema/validator.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "schema/format_check.hpp"
#include "schema/pattern_regex.hpp"

namespace CORVANE_UNITY_ID {

using corvane::schema::compile_schema_validator;
using corvane::schema::SchemaCompileErrc;
using corvane::schema::SchemaDialect;
using corvane::schema::SchemaValidator;
using corvane::schema::SchemaViolation;
using corvane::schema::ValidatorOptions;
using corvane::schema::kValidationWorkExceeded;
using nlohmann::json;

// A function that returns a value cannot use ASSERT, so a failed compile is recorded with EXPECT
// and a validator for the schema `true` is returned. The calling test then runs on without
// dereferencing an error, but its later results mean little once this expectation has failed.
SchemaValidator compile(std::string_view text, const ValidatorOptions& options = {}) {
  auto v = compile_schema_validator(json::parse(text), options);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().detail);
  if (!v) return *compile_schema_validator(json::parse("true"));
  return *v;
}

// One row of the table below. The two locations are JSON Pointers, the first into the instance and
// the second into the schema; an empty string means the root.
struct FirstViolationCase {
  const char* schema;
  const char* instance;
  const char* instance_location;
  const char* schema_location;
  const char* keyword;
};

// Only the first violation of each row is compared, so a row may produce more. Combining keywords
// report themselves and not their branches: `null` against the `anyOf` row yields "/anyOf" with no
// branch pointer, and 1 fails `oneOf` because it is both a number and an integer. `then` is
// different and reports the failing keyword inside it.
TEST(SchemaValidator, FirstViolationHasExactPointers) {
  const FirstViolationCase cases[] = {
      // `type` comes before the other keywords of its schema.
      {R"({"enum":["a"],"type":"string"})", R"(5)", "", "/type", "type"},
      {R"({"const":1,"enum":[2]})", R"(3)", "", "/const", "const"},
      {R"({"required":["b","a"]})", R"({})", "", "/required", "required"},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"a":1})", "/a", "/properties/a/type", "type"},
      // Member names are escaped as RFC 6901 tokens.
      {R"({"properties":{"a/b~c":{"minimum":3}}})", R"({"a/b~c":1})", "/a~1b~0c", "/properties/a~1b~0c/minimum", "minimum"},
      {R"({"items":{"type":"integer"}})", R"([1,2,"x"])", "/2", "/items/type", "type"},
      {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a",2])", "/1", "/items", "items"},
      {R"({"additionalProperties":false,"properties":{"a":true}})", R"({"a":1,"z":2})", "/z", "/additionalProperties", "additionalProperties"},
      {R"({"unevaluatedProperties":false,"allOf":[{"properties":{"a":true}}]})", R"({"a":1,"b":2})", "/b", "/unevaluatedProperties", "unevaluatedProperties"},
      // A reference reports the location inside the referenced schema.
      {R"({"$defs":{"n":{"type":"number"}},"properties":{"x":{"$ref":"#/$defs/n"}}})", R"({"x":"s"})", "/x", "/$defs/n/type", "type"},
      {R"({"anyOf":[{"type":"string"},{"type":"number"}]})", R"(null)", "", "/anyOf", "anyOf"},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", R"(1)", "", "/oneOf", "oneOf"},
      {R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"type":"integer"}})", R"("a")", "", "/then/minLength", "minLength"},
      {R"({"contains":{"type":"string"},"minContains":2})", R"(["a",1])", "", "/minContains", "minContains"},
      {R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", "", "/dependentRequired", "dependentRequired"},
      {R"({"propertyNames":{"maxLength":2}})", R"({"abc":1})", "", "/propertyNames", "propertyNames"},
      {R"({"not":{"type":"null"}})", R"(null)", "", "/not", "not"},
      {R"(false)", R"(1)", "", "", "false"},
      {R"({"pattern":"^a"})", R"("ba")", "", "/pattern", "pattern"},
      {R"({"format":"date"})", R"("2024-02-30")", "", "/format", "format"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"s":{"type":"string"}},"items":[{"$ref":"#/definitions/s"}]})",
       R"([1])", "/0", "/definitions/s/type", "type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto v = compile(c.schema);
    const auto violations = v.validate(json::parse(c.instance));
    ASSERT_FALSE(violations.empty());
    EXPECT_EQ(violations.front().instance_location, c.instance_location);
    // For a `$ref` this is the place of the target, "/$defs/n/type", and not the path through
    // "/properties/x/$ref" that led there.
    EXPECT_EQ(violations.front().schema_location, c.schema_location);
    EXPECT_EQ(violations.front().keyword, c.keyword);
    EXPECT_FALSE(violations.front().message.empty());
    EXPECT_FALSE(v.is_valid(json::parse(c.instance)));
  }
}

// Fixes the full order of violations, not just the set. The default json object type keeps its
// members sorted by key, so the order in which this text lists keywords and members has no effect
// on the result.
TEST(SchemaValidator, ViolationsComeInDocumentedOrderAndCanBeCapped) {
  auto v = compile(R"({
    "type": "object",
    "required": ["name", "age"],
    "properties": {"name": {"type": "string"}, "tags": {"type": "array", "items": {"enum": ["x", "y"]}}},
    "additionalProperties": false
  })");
  // Five violations follow: "zz" is not declared, "name" is a number, "q" and "z" are outside the
  // enum, and "age" is missing. The missing member comes last and is located at the object itself,
  // as there is no member to point to.
  const json instance = json::parse(R"({"zz": 1, "tags": ["x", "q", "z"], "name": 7})");
  const auto all = v.validate(instance);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& violation : all) got.emplace_back(violation.instance_location, violation.schema_location);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/zz", "/additionalProperties"},
      {"/name", "/properties/name/type"},
      {"/tags/1", "/properties/tags/items/enum"},
      {"/tags/2", "/properties/tags/items/enum"},
      {"", "/required"},
  };
  EXPECT_EQ(got, expected);
  // The cap must cut the list short without reordering it: with a limit of 2 the last entry
  // returned equals the second entry of the full list.
  EXPECT_EQ(v.validate(instance, 2).size(), 2u);
  EXPECT_EQ(v.validate(instance, 2).back(), all[1]);
  EXPECT_EQ(all.back().message, "required property \"age\" is missing");
}

// Covers absolute, relative and nested references, a dynamic one, and an unknown `$schema`. In
// every row the error must carry the external URI, which is how a caller tells this case from a
// broken reference inside the document.
TEST(SchemaValidator, ExternalReferencesFailCompilation) {
  for (const char* schema : {
           R"({"$ref":"https://example.com/s.json"})",
           R"({"$ref":"other.json#/a"})",
           R"({"properties":{"a":{"$ref":"other.json"}}})",
           R"({"$id":"https://example.com/root.json","$ref":"sibling.json"})",
           R"({"$dynamicRef":"https://example.com/s.json#meta"})",
           R"({"$schema":"https://example.com/my-dialect"})",
       }) {
    SCOPED_TRACE(schema);
    auto v = compile_schema_validator(json::parse(schema));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().code, SchemaCompileErrc::Invalid);
    EXPECT_EQ(v.error().message(), "invalid or unresolved JSON schema");
    EXPECT_FALSE(v.error().external_uri.empty());
  }
  auto v = compile_schema_validator(json::parse(R"({"$ref":"https://example.com/s.json"})"));
  EXPECT_EQ(v.error().external_uri, "https://example.com/s.json");
  EXPECT_NE(v.error().detail.find("external schema retrieval is disabled"), std::string::npos);
}

// The same subschema is reached in three ways: "a.json" resolved against the root `$id`, the
// absolute URI with the anchor "top", and a plain JSON Pointer. An https URI is thus not external
// in itself; it counts as internal when an `$id` in the document declares it.
TEST(SchemaValidator, ReferencesInsideTheDocumentAndToCarriedMetaSchemasResolve) {
  auto ids = compile(R"({"$id":"https://example.com/root.json","$defs":{
      "a":{"$id":"a.json","$anchor":"top","type":"integer"}},
      "properties":{"x":{"$ref":"a.json"},"y":{"$ref":"https://example.com/a.json#top"},"z":{"$ref":"#/$defs/a"}}})");
  EXPECT_TRUE(ids.is_valid(json::parse(R"({"x":1,"y":2,"z":3})")));
  EXPECT_FALSE(ids.is_valid(json::parse(R"({"y":"2"})")));

  // The 2020-12 meta-schema is found without being part of the document, and it is really applied:
  // `{"type":7}` is rejected because `type` must be a string or an array.
  auto meta = compile(R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})");
  EXPECT_TRUE(meta.is_valid(json::parse(R"({"type":"string"})")));
  EXPECT_FALSE(meta.is_valid(json::parse(R"({"type":7})")));

  // A pointer to a missing definition also fails to compile, but with an empty `external_uri`,
  // since no other document is involved.
  auto unresolved = compile_schema_validator(json::parse(R"({"$ref":"#/$defs/missing"})"));
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_TRUE(unresolved.error().external_uri.empty());
}

// The rows fail for different reasons: an unknown type name, values outside a keyword's range,
// patterns that do not parse or use inline flags, an unsupported dialect, and a schema that is
// neither object nor boolean. The empty `required` is paired with draft 4 because that draft
// demands at least one entry; later drafts allow none.
TEST(SchemaValidator, InvalidSchemasFailCompilation) {
  for (const char* schema : {
           R"({"type":"strin"})", R"({"minLength":-1})", R"({"pattern":"(unclosed"})", R"({"pattern":"(?i)x"})",
           R"({"patternProperties":{"[":{}}})", R"({"$schema":"http://json-schema.org/draft-03/schema#"})",
           R"({"$schema":"http://json-schema.org/draft-04/schema#","required":[]})", R"(5)", R"({"multipleOf":0})",
       }) {
    SCOPED_TRACE(schema);
    auto v = compile_schema_validator(json::parse(schema));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "invalid or unresolved JSON schema");
  }
}

// Builds from the inside out, so 2 levels give `{"not":{"not":{}}}` and 0 gives the empty schema.
json nested_schema(int levels) {
  json schema = json::object();
  for (int i = 0; i < levels; ++i) schema = json{{"not", schema}};
  return schema;
}

// Each limit is probed close to its edge: depth 96 compiles and 97 does not. Changing a limit in
// the validator means changing these numbers too.
TEST(SchemaValidator, PreCheckLimitsDepthCountAndBytes) {
  // Each "not" adds one level; the innermost {} sits `levels` below the root.
  EXPECT_TRUE(compile_schema_validator(nested_schema(96)).has_value());
  auto deep = compile_schema_validator(nested_schema(97));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().code, SchemaCompileErrc::LimitsExceeded);
  EXPECT_EQ(deep.error().message(), "JSON schema exceeds validation limits");

  json wide = {{"enum", json::array()}};
  // 32767 numbers plus the enum array and the root object make 32769 values, which is refused.
  // Dropping one number below leaves 32768, which is accepted.
  for (int i = 0; i < 32767; ++i) wide["enum"].push_back(i);
  EXPECT_EQ(compile_schema_validator(wide).error().code, SchemaCompileErrc::LimitsExceeded);
  wide["enum"].erase(wide["enum"].size() - 1);
  EXPECT_TRUE(compile_schema_validator(wide).has_value());

  // The string alone is 8 MiB, so the key and punctuation around it push the serialized schema
  // past that size, although it has very few values and almost no depth.
  json big = {{"const", std::string(8 * 1024 * 1024, 'a')}};
  EXPECT_EQ(compile_schema_validator(big).error().code, SchemaCompileErrc::LimitsExceeded);
}

// The nested quantifier can split a run of "a" in exponentially many ways, and the final "b" makes
// every split fail. Matching has to give up or finish early, and either way the result is one
// ordinary `pattern` violation. The run of 100 without the "b" shows that the pattern still
// matches normally.
TEST(SchemaValidator, CatastrophicPatternEndsWithAFailure) {
  auto v = compile(R"({"pattern":"(a+)+$"})");
  const json subject = std::string(10000, 'a') + "b";
  const auto violations = v.validate(subject);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].keyword, "pattern");
  EXPECT_FALSE(v.is_valid(subject));
  EXPECT_TRUE(v.is_valid(json(std::string(100, 'a'))));
}

// These schemas lead back to themselves while looking at the same value, so evaluation would never
// end. They compile, but validating gives a failure with at least one violation, even though no
// keyword in them actually rejects 1.
TEST(SchemaValidator, ReferenceCyclesWithoutProgressTerminate) {
  for (const char* schema : {R"({"$ref":"#"})", R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})",
                             R"({"anyOf":[{"$ref":"#"}]})"}) {
    SCOPED_TRACE(schema);
    auto v = compile(schema);
    EXPECT_FALSE(v.is_valid(json::parse("1")));
    EXPECT_FALSE(v.validate(json::parse("1")).empty());
  }
  // Recursion that descends into the value is fine.
  auto tree = compile(R"({"type":"object","properties":{"child":{"$ref":"#"}},"required":["v"]})");
  // Each pass through `$ref` moves to a smaller value, so it ends by itself. In the second
  // instance the middle object has no "v", which shows that the recursion does check the inner
  // levels.
  EXPECT_TRUE(tree.is_valid(json::parse(R"({"v":1,"child":{"v":2,"child":{"v":3}}})")));
  EXPECT_FALSE(tree.is_valid(json::parse(R"({"v":1,"child":{"child":{"v":3}}})")));
}

// The schema puts no constraint on any value, so only a depth guard can reject the 5000-fold
// nesting. The 100-fold one shows that the guard leaves room for ordinary data.
TEST(SchemaValidator, DeeplyNestedInstanceFailsInsteadOfOverflowing) {
  auto v = compile(R"({"items":{"$ref":"#"}})");
  json deep = json::array();
  for (int i = 0; i < 5000; ++i) deep = json::array({std::move(deep)});
  EXPECT_FALSE(v.is_valid(deep));
  json shallow = json::array();
  for (int i = 0; i < 100; ++i) shallow = json::array({std::move(shallow)});
  EXPECT_TRUE(v.is_valid(shallow));
}

// Wraps `innermost` in `depth` arrays: depth 2 around 1 gives [[1]], and depth 0 returns the value
// unchanged. `json::array` is used because brace initialization from a single json value may copy
// or move it instead of wrapping it.
json nested_arrays(int depth, json innermost) {
  json v = std::move(innermost);
  for (int i = 0; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

// Two alternatives that both recurse into the same value double the work at every level of it; one validation is
// bounded and fails with its own violation instead of running for minutes.
TEST(SchemaValidator, WorkThatDoublesWithEveryLevelIsBounded) {
  struct Case {
    const char* schema;
    json innermost;  // the anyOf form fails at the bottom, the allOf form is valid throughout
  };
  // The innermost values are chosen so that no branch can be skipped. With `anyOf`, the 1 at the
  // bottom is not an array, so the first branch fails and the second must be tried as well; with
  // `allOf`, everything is valid, so both branches must always be checked.
  const Case cases[] = {
      {R"({"anyOf":[{"items":{"$ref":"#"}},{"items":{"$ref":"#"}}],"type":"array"})", 1},
      {R"({"allOf":[{"items":{"$ref":"#"}},{"items":{"$ref":"#"}}],"type":"array"})", json::array()},
  };
  // This violation names no location and no keyword; only its message identifies it.
  const SchemaViolation exceeded{"", "", "", std::string(kValidationWorkExceeded)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto v = compile(c.schema);
    // Two visits per level over 26 levels would reach the bottom value 2^26 times, about 67
    // million.
    const json deep = nested_arrays(26, c.innermost);
    EXPECT_FALSE(v.is_valid(deep));
    EXPECT_EQ(v.validate(deep), std::vector<SchemaViolation>{exceeded});
    // A cap of 1 must not hide the reason: the single entry returned is still the one about the
    // exceeded bound.
    EXPECT_EQ(v.validate(deep, 1), std::vector<SchemaViolation>{exceeded});
    // The same shape a few levels deep is well within the bound.
    EXPECT_EQ(v.is_valid(nested_arrays(8, c.innermost)), c.innermost.is_array());
  }
  // Violations found before the bound was reached are kept; nothing made of the cut-short work is.
  auto mixed = compile(R"({"properties":{"a":{"type":"string"},
                                        "b":{"$ref":"#/$defs/both"}},
                           "$defs":{"both":{"allOf":[{"items":{"$ref":"#/$defs/both"}},{"items":{"$ref":"#/$defs/both"}}]}}})");
  // Member "a" fails its type check at once, while "b" would need about 2^30 visits. The result
  // must hold the "/a" violation first and the exceeded bound after it.
  const json instance = {{"a", 1}, {"b", nested_arrays(30, json::array())}};
  const auto found = mixed.validate(instance);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].instance_location, "/a");
  EXPECT_EQ(found[0].keyword, "type");
  EXPECT_EQ(found[1], exceeded);
  // The bound is an option.
  ValidatorOptions small;
  // With 3 wrappers the root schema is visited 1+2+4+8 = 15 times, which leaves room under 100 for
  // the inner steps. With 8 wrappers it would be 511 visits, so a valid value is reported as
  // invalid.
  small.max_evaluations = 100;
  auto bounded = compile(cases[1].schema, small);
  EXPECT_TRUE(bounded.is_valid(nested_arrays(3, json::array())));
  EXPECT_FALSE(bounded.is_valid(nested_arrays(8, json::array())));
}

TEST(SchemaValidator, NumbersStringsAndEquality) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // Integers must not pass through a double: 9007199254740993 is 2^53+1 and would round to its
  // neighbour, making the `const` row match. Fractions are judged by decimal value, since 0.3/0.1
  // in binary gives 2.9999999999999996. Lengths count code points, so a surrogate pair is one
  // character. Patterns follow ECMAScript: `\d` is ASCII only, `\s` includes the no-break space,
  // `$` does not match before a trailing newline, and a search may match anywhere.
  const Case cases[] = {
      {R"({"type":"integer"})", "1.0", true},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})", "1.0", false},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"integer"})", "1", true},
      {R"({"enum":[1]})", "1.0", true},
      {R"({"const":{"a":[1.0]}})", R"({"a":[1]})", true},
      {R"({"const":9007199254740993})", "9007199254740992", false},
      {R"({"const":18446744073709551615})", "18446744073709551615", true},
      {R"({"uniqueItems":true})", "[1, 1.0]", false},
      {R"({"uniqueItems":true})", R"([{"a":1},{"a":2}])", true},
      {R"({"multipleOf":3})", "9223372036854775806", true},
      {R"({"multipleOf":3})", "-9223372036854775807", false},
      {R"({"multipleOf":0.01})", "19.99", true},
      {R"({"multipleOf":0.1})", "0.3", true},
      {R"({"multipleOf":0.1})", "0.35", false},
      {R"({"multipleOf":0.0001})", "0.0075", true},
      {R"({"maximum":18446744073709551615})", "18446744073709551615", true},
      {R"({"minimum":0})", "-0.0", true},
      {R"({"exclusiveMaximum":0})", "-0.0", false},
      {R"({"maxLength":2})", R"("\u00e9\u00e9")", true},
      {R"({"maxLength":1})", R"("\ud83d\ude00")", true},
      {R"({"minLength":2})", R"("\ud83d\ude00")", false},
      {R"({"pattern":"^\\p{L}+$"})", R"("\u00e9t\u00e9")", true},
      {R"({"pattern":"^\\d+$"})", R"("\u0661")", false},
      {R"({"pattern":"^\\s$"})", R"("\u00a0")", true},
      {R"({"pattern":"a$"})", R"("a\n")", false},
      {R"({"pattern":"^.$"})", R"("\n")", false},
      {R"({"pattern":"b"})", R"("abc")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " / " + c.instance);
    EXPECT_EQ(compile(c.schema).is_valid(json::parse(c.instance)), c.valid);
  }
}

// The keyword applies to strings only, so the number 5 passes the email format, and an unknown
// format name accepts everything even while formats are asserted.
TEST(SchemaValidator, FormatsAssertByDefaultAndCanBeAnnotationsOnly) {
  auto asserting = compile(R"({"format":"email"})");
  EXPECT_FALSE(asserting.is_valid(json("not an email")));
  EXPECT_TRUE(asserting.is_valid(json("a@example.com")));
  EXPECT_TRUE(asserting.is_valid(json(5)));
  EXPECT_TRUE(compile(R"({"format":"no-such-format"})").is_valid(json("anything")));
  ValidatorOptions annotations;
  annotations.assert_formats = false;
  EXPECT_TRUE(compile(R"({"format":"email"})", annotations).is_valid(json("not an email")));
}

TEST(SchemaValidator, DialectComesFromSchemaKeyword) {
  EXPECT_EQ(compile("{}").dialect(), SchemaDialect::Draft2020_12);
  EXPECT_EQ(compile(R"({"$schema":"http://json-schema.org/draft-07/schema#"})").dialect(), SchemaDialect::Draft7);
  EXPECT_EQ(compile(R"({"$schema":"https://json-schema.org/draft/2019-09/schema"})").dialect(), SchemaDialect::Draft2019_09);
  // Before 2019-09 `$ref` hides its siblings; from then on both apply.
  const char* both = R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":1})";
  // "ab" is a string but longer than 1. In 2020-12 the sibling `maxLength` rejects it; under draft
  // 7, below, only the referenced schema counts and it passes.
  EXPECT_FALSE(compile(both).is_valid(json("ab")));
  auto old = compile(R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"s":{"type":"string"}},"$ref":"#/definitions/s","maxLength":1})");
  EXPECT_TRUE(old.is_valid(json("ab")));
}

// Four threads use one validator with no lock, which holds only if validating leaves no shared
// mutable state behind. The bad instance must give exactly two violations every time: "AB" misses
// the pattern, and "x" is unevaluated.
TEST(SchemaValidator, CompiledValidatorIsSharedAcrossThreads) {
  auto v = compile(R"({"type":"object","properties":{"id":{"type":"string","pattern":"^[a-z]+-[0-9]+$"},
      "n":{"type":"integer","minimum":0}},"required":["id"],"unevaluatedProperties":false})");
  const json good = json::parse(R"({"id":"ab-12","n":3})");
  const json bad = json::parse(R"({"id":"AB","n":3,"x":1})");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!v.is_valid(good) || v.is_valid(bad) || v.validate(bad).size() != 2) ++mismatches;
      }
    });
  }
  // The threads refer to locals of this test, so they must be joined before the counter is read
  // and before those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Surrogate pairs are merged into one code point: d83d and de00 give 0x10000 + (0x3d << 10) +
// 0x200 = 0x1f600. `[^]` matches any character in ECMAScript and needs an explicit class here, and
// `\cJ` is control character 10. A trailing backslash, an open class and the `(?P<n>` group form
// yield no translation.
TEST(SchemaPattern, TranslatesEcmaOnlySyntax) {
  using corvane::schema::detail::translate_ecma_pattern;
  EXPECT_EQ(translate_ecma_pattern("\\u00e9"), "\\x{e9}");
  EXPECT_EQ(translate_ecma_pattern("\\ud83d\\ude00"), "\\x{1f600}");
  EXPECT_EQ(translate_ecma_pattern("[^]"), "[\\s\\S]");
  EXPECT_EQ(translate_ecma_pattern("\\cJ"), "\\x{a}");
  EXPECT_EQ(translate_ecma_pattern("\\p{Letter}"), "\\p{L}");
  EXPECT_FALSE(translate_ecma_pattern("abc\\").has_value());
  EXPECT_FALSE(translate_ecma_pattern("[abc").has_value());
  EXPECT_FALSE(translate_ecma_pattern("(?P<n>x)").has_value());
}

TEST(SchemaFormat, Table) {
  using corvane::schema::detail::check_format;
  struct Case {
    const char* format;
    const char* value;
    bool valid;
  };
  // Named, so the case's pointer into it stays valid through the loop.
  const std::string long_label(64, 'a');
  // Leap seconds are judged in UTC: 15:59:60-08:00 is 23:59:60Z and passes, while 23:58:60Z does
  // not. Weeks cannot be mixed with other duration units, a host label ends at 63 characters, IPv4
  // parts take no leading zero, and "uri" needs a scheme where "uri-reference" does not. An
  // unknown format name accepts its value.
  const Case cases[] = {
      {"date-time", "1998-12-31T23:59:60Z", true}, {"date-time", "1998-12-31T15:59:60-08:00", true},
      {"date-time", "1998-12-31T23:58:60Z", false}, {"date-time", "2024-01-01 10:00:00Z", false},
      {"date", "2024-02-29", true}, {"date", "2023-02-29", false}, {"time", "08:30:06.283185Z", true},
      {"time", "08:30:06", false}, {"duration", "P4DT12H30M5S", true}, {"duration", "P1Y2W", false},
      {"duration", "PT", false}, {"duration", "P2W", true}, {"email", "\"a b\"@example.com", true},
      {"email", "a..b@example.com", false}, {"email", "a@[IPv6:::1]", true}, {"hostname", "-a.example", false},
      {"hostname", long_label.c_str(), false}, {"ipv4", "192.168.0.1", true}, {"ipv4", "01.2.3.4", false},
      {"ipv6", "::ffff:1.2.3.4", true}, {"ipv6", "1::2::3", false}, {"ipv6", "fe80::1%eth0", false},
      {"uri", "https://u@h:80/p?q#f", true}, {"uri", "//h/p", false}, {"uri", "http://h/a b", false},
      {"uri-reference", "//h/p", true}, {"uri-reference", "#frag", true}, {"uri-reference", "\\\\x", false},
      {"uuid", "2eb8aa08-aa98-11ea-b4aa-73b441d16380", true}, {"uuid", "2eb8aa08aa9811eab4aa73b441d16380", false},
      {"json-pointer", "/a~1b", true}, {"json-pointer", "/a~2", false}, {"relative-json-pointer", "1/a", true},
      {"relative-json-pointer", "01/a", false}, {"relative-json-pointer", "0#", true}, {"regex", "^a+$", true},
      {"regex", "^(a", false}, {"something-else", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.value);
    EXPECT_EQ(check_format(c.format, c.value), c.valid);
  }
}

}  // namespace
