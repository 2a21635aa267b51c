/*
 * Runs hand-written schemas through the indexer, the document normaliser and the conformance
 * check, and pins which are accepted and what comes out. The indexer maps identifiers, anchors and
 * base URLs to the addresses of nodes in the caller's JSON, so the tests compare pointers as well
 * as values and keep the document alive while they use the index. Normalising must refuse what
 * indexing refuses, must leave its input untouched, and under strict options must give a schema
 * that the conformance check then passes. Limits are tested on both sides of the boundary.
 */
#include "schema/driver.hpp"

#include <string>

#include <gtest/gtest.h>

namespace CORVANE_UNITY_ID {

using corvane::schema::SchemaNormalizeOptions;
using corvane::schema::SchemaTarget;
using nlohmann::json;
namespace schema = corvane::schema;

// Non-strict neutral options are the common starting point here, and tests that need a tighter
// limit change their own copy of them.
SchemaNormalizeOptions neutral() { return schema::schema_normalize_options(SchemaTarget::Neutral, false); }

// An object schema whose innermost string schema sits `depth` levels below the root, one "properties" step a level.
json properties_chain(int depth) {
  // The chain is built from the inside out, starting with the leaf. With depth 2 the string schema
  // is wrapped once, then that object is wrapped again, so the leaf ends up two "properties" steps
  // below the root; with depth 0 the bare string schema is returned.
  json schema = {{"type", "string"}};
  for (int i = 0; i < depth; ++i) {
    json outer = {{"type", "object"}};
    // Moving keeps each step from copying the whole chain built so far. The moved-from variable is
    // given a new value on the next line, before anything reads it.
    outer["properties"]["p"] = std::move(schema);
    schema = std::move(outer);
  }
  return schema;
}

// Each document goes through the indexer alone and through the full normaliser, and both must give
// the same verdict, so a refusal in the index cannot be lost on the way through the normaliser.
TEST(SchemaIndex, AcceptsOrRefusesDocumentsByTheirIdentifiersAndSize) {
  // The 40000 strings are values of a single schema, not subschemas. The last row expects such a
  // long list to be accepted, so a limit on schema nodes must not count enum values.
  json wide_enum = {{"type", "string"}, {"enum", json::array()}};
  for (int i = 0; i < 40000; ++i) wide_enum["enum"].push_back("v" + std::to_string(i));
  struct Case {
    const char* name;
    json schema;
    bool accepted;
  };
  // Anchors must be unique within a base, not within the document. The name "a" under a.json and
  // again under b.json gives two different targets and is accepted, while the same name twice
  // under one base is refused. An $id that is only a fragment claims a name in the same space as
  // $anchor, so the two clash across nodes but may agree on one node. The two depth rows fix the
  // deepest accepted leaf at 96.
  const Case cases[] = {
      {"two siblings with one $id",
       json::parse(R"({"type":"object","properties":{"a":{"$id":"item.json","type":"string"},
                                                      "b":{"$id":"item.json","type":"string"}}})"),
       false},
      {"$id fragment and $anchor naming one node",
       json::parse(R"({"type":"object","properties":{"a":{"$id":"#a","$anchor":"a","type":"string"}}})"), true},
      {"one anchor on two nodes under one base",
       json::parse(R"({"type":"object","properties":{"a":{"$anchor":"a","type":"string"},
                                                      "b":{"$anchor":"a","type":"string"}}})"),
       false},
      {"one anchor under two bases",
       json::parse(R"({"type":"object","properties":{"a":{"$id":"a.json","$anchor":"a","type":"string"},
                                                      "b":{"$id":"b.json","$anchor":"a","type":"string"}}})"),
       true},
      {"an anchor repeating another node's $id fragment",
       json::parse(R"({"type":"object","properties":{"a":{"$id":"#x","type":"string"},
                                                      "b":{"$anchor":"x","type":"string"}}})"),
       false},
      {"a numeric $id", json::parse(R"({"$id":5,"type":"string"})"), true},
      {"an $id that does not parse",
       json::parse(R"({"type":"object","properties":{"a":{"$id":"http://[","type":"string"}}})"), false},
      {"depth 96", properties_chain(96), true},
      {"depth 97", properties_chain(97), false},
      {"an enum of 40000 values", wide_enum, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schema::index_schema_resources(c.schema, neutral()).has_value(), c.accepted);
    EXPECT_EQ(schema::normalize_schema_document(c.schema, neutral()).has_value(), c.accepted);
  }
}

// The root can be reached by two document keys, the fixed base and its own $id resolved against
// that base. The fragment part of the $id is not kept in the document key; it becomes an anchor
// instead.
TEST(SchemaIndex, RegistersTheRootUnderTheFixedBaseAndItsOwnIdentifier) {
  const json root = json::parse(R"({"$id":"item.json#frag","type":"object","properties":{"a":{"type":"string"}}})");
  const auto index = schema::index_schema_resources(root, neutral());
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->documents.size(), 2u);
  // Comparing with the address of root shows that the index points into the caller's document and
  // holds no copy, so the document must outlive the index and must not be changed while the index
  // is in use.
  EXPECT_EQ(index->documents.at("https://corvane.invalid/schema"), &root);
  EXPECT_EQ(index->documents.at("https://corvane.invalid/item.json"), &root);
  ASSERT_EQ(index->anchors.size(), 1u);
  EXPECT_EQ(index->anchors.at("https://corvane.invalid/item.json#frag"), &root);
  // One base value serves the root and the property beneath it.
  const json& property = root["properties"]["a"];
  EXPECT_EQ(index->bases.at(&root)->href(), "https://corvane.invalid/item.json");
  // Equal addresses, not just equal text, show that the child shares its parent's base object when
  // it declares no $id of its own.
  EXPECT_EQ(index->bases.at(&property).get(), index->bases.at(&root).get());

  // An $id that ends in a bare "#" names no anchor, yet the part before it is registered as usual.
  const json empty_fragment = json::parse(R"({"$id":"item.json#","type":"string"})");
  const auto plain = schema::index_schema_resources(empty_fragment, neutral());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->anchors.empty());
  EXPECT_EQ(plain->documents.count("https://corvane.invalid/item.json"), 1u);
}

// Each limit is inclusive: a document that needs exactly the allowed amount passes, and lowering
// the limit by one refuses it.
TEST(SchemaIndex, StopsAtItsOwnNodeAndByteLimits) {
  const json root = json::parse(R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}}})");
  SchemaNormalizeOptions options = neutral();
  // The count is three schema nodes: the root, "a" and "b". The "properties" object that holds
  // them is not a schema and is not counted.
  options.max_nodes = 3;
  EXPECT_TRUE(schema::index_schema_resources(root, options).has_value());
  options.max_nodes = 2;
  EXPECT_FALSE(schema::index_schema_resources(root, options).has_value());

  const json named = json::parse(R"({"$id":"item.json","type":"string"})");
  // Starting again from fresh options puts the node limit back to its default, so only the byte
  // limit can decide the checks below.
  options = neutral();
  // The limit is set to the length of the resolved identifier, 33 characters, not that of the
  // nine-character "item.json" in the document. At 33 the document is accepted and at 32 it is
  // refused.
  options.max_bytes = std::string("https://corvane.invalid/item.json").size();
  EXPECT_TRUE(schema::index_schema_resources(named, options).has_value());
  --options.max_bytes;
  EXPECT_FALSE(schema::index_schema_resources(named, options).has_value());
}

TEST(SchemaDriver, ReferencesResolveInsideTheDocumentAndTheInputStaysAsItWas) {
  // The three properties use the three ways to point inside a document: a JSON pointer, another
  // node's $id resolved against the root's base, and an anchor. The targets differ in type, so a
  // reference resolved to the wrong one shows up in the result.
  const json input = json::parse(R"({"$id":"root.json","type":"object",
      "properties":{"a":{"$ref":"#/$defs/s"},"b":{"$ref":"item.json"},"c":{"$ref":"#num"}},
      "$defs":{"s":{"type":"string"},"i":{"$id":"item.json","type":"integer"},
               "n":{"$anchor":"num","type":"number"}}})");
  // This copy is taken before the call so that the check after it can show that inlining the
  // references did not write to the caller's document.
  const json before = input;
  const auto result = schema::normalize_schema_document(input, neutral());
  ASSERT_TRUE(result.has_value());
  // References are replaced by their targets, and the $id, $anchor and $defs that served only to
  // find them are gone from the result.
  EXPECT_EQ(*result, json::parse(R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer"},
                                     "c":{"type":"number"}}})"));
  EXPECT_EQ(input, before);

  // A pointer to a missing definition and a reference to another host both fail the whole call; no
  // partly resolved schema is returned.
  EXPECT_FALSE(schema::normalize_schema_document(json::parse(R"({"$ref":"#/$defs/missing"})"), neutral()));
  EXPECT_FALSE(schema::normalize_schema_document(json::parse(R"({"$ref":"https://example.com/s.json"})"), neutral()));
}

TEST(SchemaDriver, StrictResultsAreClosedAndConform) {
  const auto options = schema::schema_normalize_options(SchemaTarget::ChatCompletions, true);
  // The only property is already in "required", so the one thing strict mode has to add is
  // "additionalProperties": false.
  const auto result = schema::normalize_schema_document(
      json::parse(R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})"), options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, json::parse(R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"],
                                     "additionalProperties":false})"));
  // The finished schema is fed back to the conformance check with the same options, which ties the
  // normaliser's output to the rules that the check enforces.
  EXPECT_FALSE(schema::schema_violates_target(*result, options, 0));
}

TEST(SchemaConformance, RulesOfEachTarget) {
  const auto strict = schema::schema_normalize_options(SchemaTarget::ChatCompletions, true);
  const auto chat = schema::schema_normalize_options(SchemaTarget::ChatCompletions, false);
  const auto responses = schema::schema_normalize_options(SchemaTarget::Responses, false);
  const auto gemini = schema::schema_normalize_options(SchemaTarget::Gemini, false);
  struct Case {
    const char* schema;
    // The table holds references, so the four option objects above must stay alive until the loop
    // has finished.
    const SchemaNormalizeOptions& options;
    bool violates;
  };
  // Many rows come in pairs where one detail flips the verdict. A strict array needs "items" or
  // "prefixItems", and "items": false counts only when "prefixItems" is there too. An empty schema
  // passes for non-strict chat but not for strict or Gemini. In the first row two required names
  // match two properties in number, so it passes although "c" is not a property.
  const Case cases[] = {
      // Strict objects: required is compared by count only, after the names proved distinct strings.
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["a","c"],
           "additionalProperties":false})", strict, false},
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["a","c"]})",
       strict, true},
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["a"],
           "additionalProperties":false})", strict, true},
      {R"({"type":"object","properties":{},"required":[],"additionalProperties":true})", strict, true},
      {R"({"type":"array"})", strict, true},
      {R"({"type":"array","items":{"type":"string"}})", strict, false},
      {R"({"type":"array","prefixItems":[{"type":"string"}]})", strict, false},
      {R"({})", strict, true},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", strict, false},
      {R"({"type":"string","allOf":[{"type":"string"}]})", strict, true},
      {R"({})", chat, false},
      // Type lists.
      {R"({"type":["string","null"]})", chat, false},
      {R"({"type":[]})", chat, true},
      {R"({"type":["string","text"]})", chat, true},
      {R"({"type":["string","null"]})", strict, true},
      {R"({"type":["string","null"]})", gemini, true},
      {R"({"type":"text"})", chat, true},
      {R"({"type":7})", chat, true},
      // Gemini's own subset.
      {R"({"type":"object","properties":{},"additionalProperties":false})", gemini, true},
      {R"({"type":"object","properties":{},"additionalProperties":true})", gemini, true},
      {R"({"type":"string","nullable":true})", gemini, false},
      {R"({"type":"null"})", gemini, true},
      {R"({"type":"object","allOf":[{"type":"object"}]})", gemini, true},
      {R"({"type":"object","oneOf":[{"type":"object"}]})", gemini, true},
      {R"({"anyOf":[{"type":"string"}],"propertyOrdering":["a"]})", gemini, false},
      {R"({})", gemini, true},
      // What no target takes.
      {R"({"type":"string","$ref":"#/x"})", chat, true},
      {R"({"type":"object","$defs":{}})", chat, true},
      {R"({"type":"object","definitions":{}})", chat, false},
      {R"({"type":"string","enum":[]})", chat, true},
      {R"({"type":"string","enum":"a"})", chat, true},
      {R"({"type":"object","required":["a","a"]})", chat, true},
      {R"({"type":"object","required":["a",1]})", chat, true},
      {R"({"type":"object","required":"a"})", chat, true},
      {R"({"type":"number","minimum":"1"})", chat, true},
      {R"({"type":"number","minimum":1,"maximum":2.5,"multipleOf":0.5})", chat, false},
      {R"({"type":"string","pattern":1})", chat, true},
      {R"({"type":"string","nullable":"yes"})", chat, true},
      {R"({"type":"string","description":["a"]})", chat, true},
      // Booleans and other values as schemas.
      {R"(true)", chat, false},
      {R"(true)", responses, true},
      {R"(false)", strict, true},
      {R"(5)", chat, true},
      // Subschemas.
      {R"({"type":"array","prefixItems":[{"type":"string"}],"items":false})", strict, false},
      {R"({"type":"array","items":false})", strict, true},
      {R"({"type":"array","items":false})", chat, false},
      {R"({"type":"object","properties":{"a":{"type":"strin"}}})", chat, true},
      {R"({"type":"object","properties":[]})", chat, true},
      {R"({"type":"object","additionalProperties":{"type":"strin"}})", chat, true},
      {R"({"type":"object","additionalProperties":true})", chat, false},
      {R"({"anyOf":{"type":"string"}})", chat, true},
      {R"({"anyOf":[{"type":"string"},{"$ref":"#"}]})", chat, true},
      {R"({"not":{"type":"string","enum":[]}})", chat, true},
      {R"({"type":"array","prefixItems":[{"type":"strin"}]})", chat, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    // The last argument is the depth at which the schema is taken to sit, so 0 treats it as a
    // root.
    EXPECT_EQ(schema::schema_violates_target(json::parse(c.schema), c.options, 0), c.violates);
  }
}

// The limit applies to the starting depth plus the nesting. A leaf 96 levels down passes and one
// at 97 does not, and a bare string schema is refused as well when the caller says that it already
// sits at 97.
TEST(SchemaConformance, DepthIsBoundedByTheOptions) {
  const auto chat = schema::schema_normalize_options(SchemaTarget::ChatCompletions, false);
  EXPECT_FALSE(schema::schema_violates_target(properties_chain(96), chat, 0));
  EXPECT_TRUE(schema::schema_violates_target(properties_chain(97), chat, 0));
  EXPECT_TRUE(schema::schema_violates_target(json::parse(R"({"type":"string"})"), chat, 97));
}

TEST(SchemaConformance, TypeNamesAndRequiredLists) {
  // An empty list passes here because it holds no wrong name. The table above still expects an
  // empty "type" list to violate the target, so emptiness has to be judged by the caller and not
  // by this helper.
  EXPECT_TRUE(schema::all_type_names(json::array()));
  EXPECT_TRUE(
      schema::all_type_names(json::parse(R"(["null","boolean","object","array","number","string","integer"])")));
  // The string "null" is a type name but the JSON value null is not, and names are compared with
  // regard to case.
  EXPECT_FALSE(schema::all_type_names(json::parse(R"(["string",null])")));
  EXPECT_FALSE(schema::all_type_names(json::parse(R"(["String"])")));

  EXPECT_FALSE(schema::has_non_string_or_duplicate(json::array()));
  EXPECT_FALSE(schema::has_non_string_or_duplicate(json::parse(R"(["b","a"])")));
  // The repeated names are not neighbours, so comparing each entry only with the one before it
  // would miss them.
  EXPECT_TRUE(schema::has_non_string_or_duplicate(json::parse(R"(["a","b","a"])")));
  EXPECT_TRUE(schema::has_non_string_or_duplicate(json::parse(R"(["a",{}])")));
}

}  // namespace CORVANE_UNITY_ID
