/*
 * Runs walk_schema over small documents and compares the compact JSON text it returns, or the fact
 * that it fails, for each target and strictness. IndexedSchema first records where "$id" and
 * "$anchor" place each subschema, because the walker resolves "$ref" through that index. run()
 * joins index, context and walk and also reports the counters, which the limit tests need; check()
 * does the comparison for table rows. Later tests cover the depth, node and byte limits at their
 * exact boundaries.
 */
#include "schema/walk.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace CORVANE_UNITY_ID {

using corvane::schema::NullableStyle;
using corvane::schema::schema_keyword_kept;
using corvane::schema::schema_normalize_options;
using corvane::schema::SchemaNormalizeOptions;
using corvane::schema::SchemaResourceIndex;
using corvane::schema::SchemaTarget;
using corvane::schema::Url;
using corvane::schema::walk_schema;
using corvane::schema::WalkContext;
using nlohmann::json;

// Serves both as the root's key in the index and as the base passed to the walker; the two must
// match for "#/$defs/a" to find the root document.
constexpr const char* kBase = "https://normalize.invalid/schema";

// A document and a resource index of it: the root under the base, every "$id" and "$anchor" below it.
class IndexedSchema {
 public:
  // The index stores addresses inside document_, so the document is moved into place before
  // anything is registered. The root is registered here because add() returns at once for a
  // boolean root.
  explicit IndexedSchema(json document) : document_(std::move(document)) {
    auto base = std::make_shared<const Url>(*Url::parse(kBase));
    index_.documents[base->href()] = &document_;
    add(document_, base);
  }
  // A copy's index would still point into the source object's document_.
  IndexedSchema(const IndexedSchema&) = delete;
  IndexedSchema& operator=(const IndexedSchema&) = delete;

  const json& document() const { return document_; }
  const SchemaResourceIndex& index() const { return index_; }

 private:
  // base is taken by value, so an "$id" changes it for this node and its descendants but not for
  // siblings. Nodes are indexed before the walker renames anything, which is why the snake_case
  // combinators are followed as well.
  void add(const json& node, std::shared_ptr<const Url> base) {
    if (!node.is_object()) return;
    if (const auto id = node.find("$id"); id != node.end() && id->is_string()) {
      auto parsed = Url::parse(id->get<std::string>(), base.get());
      if (!parsed) return;  // left for the walker to refuse
      Url url = std::move(*parsed);
      // Read before clear_fragment(), because the base handed down to children must carry no
      // fragment while the anchor entry below still needs it.
      const auto fragment = url.fragment();
      url.clear_fragment();
      base = std::make_shared<const Url>(url);
      const auto& text = id->get_ref<const std::string&>();
      // An empty or fragment-only "$id" resolves to the enclosing document's own URL; registering
      // it would replace that document's entry with this subschema.
      if (!text.empty() && text[0] != '#') index_.documents[url.href()] = &node;
      // An "$id" such as "#name" acts as an anchor, stored under the full URL including the
      // fragment.
      if (fragment && !fragment->empty()) {
        url.set_fragment(*fragment);
        index_.anchors[url.href()] = &node;
      }
    }
    // Recorded after "$id" is handled, so a node that has one is mapped to its own URL rather than
    // its parent's.
    index_.bases[&node] = base;
    if (const auto anchor = node.find("$anchor"); anchor != node.end() && anchor->is_string()) {
      // Works on a copy, since base is shared with the bases map and with the children.
      Url url = *base;
      url.set_fragment(anchor->get<std::string>());
      index_.anchors[url.href()] = &node;
    }
    // Under these keys an object maps free names to schemas, so its values are visited and not the
    // map itself; a property called "items" is thus not mistaken for the keyword.
    for (const char* key : {"$defs", "definitions", "properties", "patternProperties", "dependentSchemas"})
      if (const auto it = node.find(key); it != node.end() && it->is_object())
        for (const auto& [name, member] : it->items()) add(member, base);
    for (const char* key : {"items", "contains", "additionalProperties", "unevaluatedProperties", "unevaluatedItems",
                            "propertyNames", "not", "if", "then", "else"})
      if (const auto it = node.find(key); it != node.end()) add(*it, base);
    for (const char* key : {"anyOf", "oneOf", "allOf", "prefixItems", "any_of", "one_of", "all_of"})
      if (const auto it = node.find(key); it != node.end() && it->is_array())
        for (const auto& member : *it) add(member, base);
  }

  // Must not change after construction: index_ keeps raw pointers to this value and to nodes
  // within it.
  json document_;
  SchemaResourceIndex index_;
};

struct WalkRun {
  std::optional<json> result;
  std::uint64_t nodes_visited = 0;
  std::uint64_t bytes_charged = 0;
};

// Builds a new index and context per call, so counters start from zero and no open reference
// carries over from an earlier run.
WalkRun run(const json& schema, const SchemaNormalizeOptions& options) {
  // Takes its own copy of the schema; it has to stay alive until the walk ends because context
  // refers to its index.
  IndexedSchema indexed(schema);
  WalkContext context{options, indexed.index()};
  const Url base = *Url::parse(kBase);
  WalkRun out;
  out.result = walk_schema(context, indexed.document(), 0, base);
  out.nodes_visited = context.nodes_visited;
  out.bytes_charged = context.bytes_charged;
  // After a successful walk no reference may still be marked as being expanded. A failed walk may
  // stop halfway and leave entries behind, so it is exempt.
  EXPECT_TRUE(context.expanding_refs.empty() || !out.result);
  return out;
}

std::optional<json> run(const char* text, SchemaTarget target, bool strict) {
  return run(json::parse(text), schema_normalize_options(target, strict)).result;
}

struct Case {
  const char* input;
  SchemaTarget target;
  bool strict;
  const char* expected;  // compact JSON text; nullptr: the walk fails
};

// Comparison is on text, so "1" and "1.0" count as different results, which the type inference
// rows rely on.
void check(const Case& c) {
  const auto result = run(c.input, c.target, c.strict);
  const auto label = std::string(c.input) + " target " + std::to_string(static_cast<int>(c.target)) +
                     (c.strict ? " strict" : "");
  if (c.expected == nullptr) {
    // The message is evaluated just when the expectation fails, which is when result holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(result.has_value()) << label << " -> " << corvane::json::to_json_string(*result);
  } else {
    // ASSERT leaves check() and not the calling test, so the remaining rows of the table still
    // run.
    ASSERT_TRUE(result.has_value()) << label;
    EXPECT_EQ(corvane::json::to_json_string(*result), c.expected) << label;
  }
}

constexpr auto kChat = SchemaTarget::ChatCompletions;
constexpr auto kResponses = SchemaTarget::Responses;
constexpr auto kAnthropic = SchemaTarget::AnthropicMessages;
constexpr auto kGemini = SchemaTarget::Gemini;
constexpr auto kNeutral = SchemaTarget::Neutral;

TEST(WalkSchema, RenamesAndUpgradesKeywords) {
  // When both spellings are present the snake_case one wins: "any_of" with string replaces "anyOf"
  // with integer. An "items" array becomes "prefixItems" and "additionalItems" takes over "items";
  // beside a single "items" schema it is dropped. "dependencies" is split by value type, and its
  // entries beat equal names already in "dependentRequired": "a" becomes ["b"], while "x"
  // survives. Neutral writes the 2020-12 "$schema" when the input had some "$schema", not
  // otherwise.
  const Case cases[] = {
      {R"({"any_of":[{"type":"string"}],"anyOf":[{"type":"integer"}]})", kChat, false, R"({"anyOf":[{"type":"string"}]})"},
      {R"({"min_length":1,"exclusive_maximum":3,"type":"string"})", kChat, false,
       R"({"exclusiveMaximum":3,"minLength":1,"type":"string"})"},
      {R"({"items":[{"type":"string"}],"additionalItems":{"type":"integer"}})", kChat, false,
       R"({"items":{"type":"integer"},"prefixItems":[{"type":"string"}]})"},
      {R"({"items":{"type":"string"},"additionalItems":false})", kChat, false, R"({"items":{"type":"string"}})"},
      {R"({"dependencies":{"a":["b"],"c":{"type":"string"}}})", kChat, false,
       R"({"dependentRequired":{"a":["b"]},"dependentSchemas":{"c":{"type":"string"}}})"},
      {R"({"dependencies":{"a":["b"]},"dependentRequired":{"a":["z"],"x":[]}})", kChat, false,
       R"({"dependentRequired":{"a":["b"],"x":[]}})"},
      {R"({"dependencies":["a"]})", kChat, false, nullptr},
      {R"({"dependencies":{"a":["b"]},"dependentRequired":5})", kChat, false, nullptr},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","$comment":"c","$anchor":"a","$id":"x.json","definitions":{},"$defs":{},"type":"string"})",
       kChat, false, R"({"type":"string"})"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","$comment":"c","type":"string"})", kNeutral, false,
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"string"})"},
      {R"({"type":"string"})", kNeutral, false, R"({"type":"string"})"},
      {R"({"$schema":"x","type":"string"})", kAnthropic, false, R"({"type":"string"})"},
      {R"({"$schema":"x","type":"string"})", kNeutral, true, R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"string"})"},
      {R"({"$id":"http://[","type":"string"})", kChat, false, nullptr},
      {R"({"$id":5,"type":"string"})", kChat, false, R"({"type":"string"})"},
  };
  for (const auto& c : cases) check(c);
}

TEST(WalkSchema, RewritesCombinators) {
  // Starts from the chat options and flips one switch, so the results show the "oneOf" rewrite
  // without the pattern rewriting that Responses also turns on.
  SchemaNormalizeOptions one_of_as_any_of = schema_normalize_options(kChat, false);
  one_of_as_any_of.one_of_as_any_of = true;
  const auto with = [&](const char* text) {
    auto r = run(json::parse(text), one_of_as_any_of).result;
    return r ? corvane::json::to_json_string(*r) : std::string("failure");
  };
  // An instance has to satisfy "oneOf" and "anyOf" together, so their members cannot be pooled in
  // one list. Each becomes its own "allOf" entry, after the existing ones: first the old "anyOf",
  // then the converted "oneOf".
  EXPECT_EQ(with(R"({"oneOf":[{"type":"string"}],"anyOf":[{"type":"integer"}],"allOf":[{"minimum":1}]})"),
            R"({"allOf":[{"minimum":1},{"anyOf":[{"type":"integer"}]},{"anyOf":[{"type":"string"}]}]})");
  EXPECT_EQ(with(R"({"oneOf":[{"type":"string"},{"type":"integer"}]})"),
            R"({"anyOf":[{"type":"string"},{"type":"integer"}]})");
  // With "allOf" set to 5 there is no array to append to, so the walk fails instead of overwriting
  // the value.
  EXPECT_EQ(with(R"({"oneOf":[{}],"anyOf":[{}],"allOf":5})"), "failure");
  // "allOf" is created when absent.
  EXPECT_EQ(with(R"({"oneOf":[{"type":"string"}],"anyOf":[{"type":"integer"}]})"),
            R"({"allOf":[{"anyOf":[{"type":"integer"}]},{"anyOf":[{"type":"string"}]}]})");

  // Strict mode converts "oneOf" even for Anthropic, whose options leave one_of_as_any_of off. A
  // single "allOf" member is merged into its parent and its values win: type integer gives way to
  // string, and minimum 1 to the nested 2. Two members stay as they are. An empty "anyOf", which
  // nothing could match, fails.
  const Case cases[] = {
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", kChat, false,
       R"({"oneOf":[{"type":"string"},{"type":"integer"}]})"},
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", kResponses, false,
       R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", kAnthropic, true,
       R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {R"({"allOf":[{"type":"string"}],"type":"integer"})", kChat, false, R"({"type":"string"})"},
      {R"({"allOf":[{"allOf":[{"minimum":2}]}],"minimum":1})", kChat, false, R"({"minimum":2})"},
      {R"({"allOf":[true]})", kChat, false, nullptr},
      {R"({"allOf":[{"type":"string"},{"maxLength":3}]})", kChat, false,
       R"({"allOf":[{"type":"string"},{"maxLength":3}]})"},
      {R"({"anyOf":[]})", kChat, false, nullptr},
      {R"({"anyOf":[]})", kGemini, false, nullptr},
      {R"({"anyOf":[]})", kResponses, true, nullptr},
      {R"({"allOf":{}})", kChat, false, nullptr},
  };
  for (const auto& c : cases) check(c);
}

TEST(WalkSchema, ExpandsReferences) {
  // Keys beside "$ref" override the target's, so "outer" replaces "inner". Pointer fragments are
  // percent-decoded: "a%20b" finds the key "a b", while the cut-off "%2" and the byte "%FF", not
  // valid UTF-8, fail. A reference to itself fails, yet two properties may share "#/$defs/s",
  // since what counts is being inside an expansion, not having been expanded before. A target
  // missing from the index and a boolean target also fail.
  const Case cases[] = {
      {R"({"$ref":"#/$defs/a","$defs":{"a":{"type":"string","description":"inner"}},"description":"outer"})", kChat,
       false, R"({"description":"outer","type":"string"})"},
      {R"({"$defs":{"n":{"properties":{"next":{"$ref":"#/$defs/n"}}}},"$ref":"#/$defs/n"})", kChat, false, nullptr},
      {R"({"$ref":"#","type":"string"})", kChat, false, nullptr},
      {R"({"$defs":{"s":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/s"},"b":{"$ref":"#/$defs/s"}}})", kChat,
       false, R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}},"type":"object"})"},
      {R"({"$defs":{"a b":{"type":"integer"}},"$ref":"#/$defs/a%20b"})", kChat, false, R"({"type":"integer"})"},
      {R"({"$defs":{"a b":{"type":"integer"}},"$ref":"#/$defs/a b"})", kChat, false, R"({"type":"integer"})"},
      {R"({"$defs":{"a":{"type":"integer"}},"$ref":"#/$defs/a%2"})", kChat, false, nullptr},
      {R"({"$defs":{"a":{"type":"integer"}},"$ref":"#/$defs/a%FF"})", kChat, false, nullptr},
      {R"({"$ref":"other.json#/a"})", kChat, false, nullptr},
      {R"({"$ref":"#/$defs/missing","$defs":{}})", kChat, false, nullptr},
      {R"({"$ref":5})", kChat, false, nullptr},
      {R"({"$ref":"http://["})", kChat, false, nullptr},
      {R"({"$defs":{"t":true},"$ref":"#/$defs/t"})", kChat, false, nullptr},
      {R"({"$defs":{"x":{"$anchor":"name","type":"integer"}},"$ref":"#name"})", kChat, false, R"({"type":"integer"})"},
      {R"({"$defs":{"x":{"$anchor":"name","type":"integer"}},"$ref":"#other"})", kChat, false, nullptr},
      {R"({"$defs":{"x":{"$id":"item.json","type":"integer","$defs":{"y":{"type":"string"}}}},"properties":{"p":{"$ref":"item.json"},"q":{"$ref":"item.json#/$defs/y"}}})",
       kChat, false, R"({"properties":{"p":{"type":"integer"},"q":{"type":"string"}},"type":"object"})"},
      // Inside a resource, references resolve against that resource's "$id".
      {R"({"$defs":{"x":{"$id":"dir/item.json","properties":{"z":{"$ref":"other.json"}}},"o":{"$id":"dir/other.json","type":"boolean"}},"$ref":"dir/item.json"})",
       kChat, false, R"({"properties":{"z":{"type":"boolean"}},"type":"object"})"},
      // Siblings of the reference replace the target's members; the sibling "$id" is dropped.
      {R"({"$defs":{"a":{"type":"string","maxLength":3}},"$ref":"#/$defs/a","maxLength":5,"$id":"sib.json"})", kChat,
       false, R"({"maxLength":5,"type":"string"})"},
      // Removals in the walked copy never hide a target from later references.
      {R"({"$defs":{"a":{"type":"string"}},"properties":{"x":{"$ref":"#/$defs/a"}},"items":{"$ref":"#/$defs/a"}})",
       kChat, false, R"({"items":{"type":"string"},"properties":{"x":{"type":"string"}},"type":"object"})"},
  };
  for (const auto& c : cases) check(c);
}

// The charge is key length plus the length of the value's compact JSON text. "$ref" costs 4 + 11,
// as "#/$defs/a" has 9 characters and two quotes, and "minimum" costs 7 + 1 in both walks, 31
// bytes in total. "$defs" adds nothing.
TEST(WalkSchema, ReferenceTargetsAreWalkedTwiceAndCharged) {
  const auto once = run(json::parse(R"({"$ref":"#/$defs/a","$defs":{"a":{"minimum":1}}})"),
                        schema_normalize_options(kChat, false));
  ASSERT_TRUE(once.result.has_value());
  // One visit for the root and two for the referenced schema.
  EXPECT_EQ(once.nodes_visited, 3u);
  // "minimum":1 is charged in both walks of the target; the root's "$ref" once.
  EXPECT_EQ(once.bytes_charged, (4 + 11) + 2 * (7 + 1));
}

TEST(WalkSchema, InfersTypes) {
  // A type is added when the values agree on one: [true,false] gives boolean, but [1,2.5] mixes
  // integer and number and gets none. Non-strict output may stay untyped, while strict fails
  // there. An empty "enum" fails unless "type" is present. "properties" outranks "const", so const
  // 1 beside it still yields object.
  const Case cases[] = {
      {R"({"const":1})", kChat, false, R"({"const":1,"type":"integer"})"},
      {R"({"const":1.0})", kChat, false, R"({"const":1.0,"type":"number"})"},
      {R"({"const":null})", kChat, false, R"({"const":null,"type":"null"})"},
      {R"({"const":[1]})", kChat, false, R"({"const":[1]})"},
      {R"({"const":[1]})", kChat, true, nullptr},
      {R"({"enum":[]})", kChat, false, nullptr},
      {R"({"enum":[]})", kChat, true, nullptr},
      {R"({"enum":[]})", kGemini, false, nullptr},
      {R"({"enum":[],"type":"string"})", kChat, false, R"({"enum":[],"type":"string"})"},
      {R"({"enum":["a",1]})", kChat, false, R"({"enum":["a",1]})"},
      {R"({"enum":["a",1]})", kChat, true, nullptr},
      {R"({"enum":[[1]]})", kChat, true, nullptr},
      {R"({"enum":[true,false]})", kChat, true, R"({"enum":[true,false],"type":"boolean"})"},
      {R"({"enum":[1,2.5]})", kChat, false, R"({"enum":[1,2.5]})"},
      {R"({"enum":"x"})", kChat, false, R"({"enum":"x"})"},
      {R"({"properties":{},"const":1})", kChat, false, R"({"const":1,"properties":{},"type":"object"})"},
      {R"({"properties":{}})", kChat, false, R"({"properties":{},"type":"object"})"},
      {R"({"properties":{}})", kChat, true, R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"},
      {R"({"properties":5})", kChat, false, nullptr},
  };
  for (const auto& c : cases) check(c);
}

TEST(WalkSchema, BooleanSchemasAndPatterns) {
  // Boolean schemas pass for Chat, Anthropic and Neutral, but fail for Responses, Gemini and
  // strict mode. The exception is "items":false beside "prefixItems", which strict keeps. The
  // malformed "(?=a" shows which step comes into play: non-strict Responses tries to strip it and
  // fails, Chat copies it unchanged, and strict Responses moves it into the description.
  const Case cases[] = {
      {"true", kChat, false, "true"},
      {"false", kNeutral, false, "false"},
      {"true", kAnthropic, false, "true"},
      {"true", kResponses, false, nullptr},
      {"true", kGemini, false, nullptr},
      {"true", kChat, true, nullptr},
      {"5", kChat, false, nullptr},
      {"null", kChat, false, nullptr},
      {R"({"not":true})", kResponses, false, nullptr},
      {R"({"not":{}})", kResponses, false, R"({"not":{}})"},
      {R"({"properties":{"a":"x"}})", kChat, false, nullptr},
      {R"({"type":"string","pattern":"^(?=.*\\d)[a-z]+$"})", kResponses, false,
       R"j({"description":"(pattern: ^(?=.*\\d)[a-z]+$)","pattern":"^[a-z]+$","type":"string"})j"},
      {R"({"type":"string","pattern":"^[a-z]+$"})", kResponses, false, R"({"pattern":"^[a-z]+$","type":"string"})"},
      {R"({"type":"string","pattern":"(?=a"})", kResponses, false, nullptr},
      {R"({"type":"string","pattern":"(?=a"})", kChat, false, R"({"pattern":"(?=a","type":"string"})"},
      {R"({"type":"string","pattern":"(?=a"})", kResponses, true, R"j({"description":"(pattern: (?=a)","type":"string"})j"},
      {R"({"type":"array","items":true})", kChat, true, nullptr},
      {R"({"type":"array","prefixItems":[{"type":"string"}],"items":false})", kChat, true,
       R"({"items":false,"prefixItems":[{"type":"string"}],"type":"array"})"},
      {R"({"type":"object","additionalProperties":true})", kChat, false,
       R"({"additionalProperties":true,"properties":{},"type":"object"})"},
  };
  for (const auto& c : cases) check(c);
}

TEST(WalkSchema, StrictModeClosesObjectsAndDropsKeywords) {
  // Strict output lists every property in "required"; one the input left optional is made nullable
  // instead, with its description kept outside the "anyOf". A property that already allows null is
  // not wrapped again. A required name without a property fails, and duplicates merge. Dropped
  // constraints are folded in key order, "format" before "minLength", whereas "x-ext" leaves no
  // trace. A list of types becomes one "anyOf" branch per type, and each branch takes the keywords
  // that belong to it.
  const Case cases[] = {
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer","description":"B"}},"required":["a"]})",
       kChat, true,
       R"({"additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"anyOf":[{"type":"integer"},{"type":"null"}],"description":"B"}},"required":["a","b"],"type":"object"})"},
      {R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"integer","description":"B"}},"required":["z"]})",
       kChat, true, nullptr},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a","a"],"additionalProperties":{"type":"string"}})",
       kResponses, true, R"({"additionalProperties":false,"properties":{"a":{"type":"string"}},"required":["a"],"type":"object"})"},
      {R"({"type":"object","properties":{"a":{"type":["string","null"]}}})", kChat, true,
       R"({"additionalProperties":false,"properties":{"a":{"anyOf":[{"type":"string"},{"type":"null"}]}},"required":["a"],"type":"object"})"},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":"a"})", kChat, true, nullptr},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":[1]})", kChat, false, nullptr},
      {R"({"type":"object","required":["a"]})", kChat, true, nullptr},
      {R"({"type":"object","required":["a"]})", kChat, false, R"({"properties":{},"required":["a"],"type":"object"})"},
      {R"({"type":"string","minLength":1,"description":"D","x-ext":1,"format":"email"})", kChat, true,
       R"j({"description":"D (format: email) (minLength: 1)","type":"string"})j"},
      {R"({"type":"string","minLength":1,"x-ext":1})", kChat, false, R"({"minLength":1,"type":"string","x-ext":1})"},
      {R"({"type":["string","null"]})", kResponses, true, R"({"anyOf":[{"type":"string"},{"type":"null"}]})"},
      {R"({"type":["string","null"]})", kChat, false, R"({"type":["string","null"]})"},
      {R"({"type":[]})", kChat, false, R"({"type":[]})"},
      {R"({"type":[]})", kChat, true, nullptr},
      {R"({"type":[]})", kGemini, false, nullptr},
      {R"({"type":["string","date"]})", kChat, true, nullptr},
      {R"({"type":["object","array","integer"],"properties":{"a":{"type":"string"}},"items":{"type":"string"},"minimum":1,"description":"d"})",
       kChat, true,
       R"j({"anyOf":[{"additionalProperties":false,"properties":{"a":{"anyOf":[{"type":"string"},{"type":"null"}]}},"required":["a"],"type":"object"},{"items":{"type":"string"},"type":"array"},{"type":"integer"}],"description":"d (minimum: 1)"})j"},
  };
  for (const auto& c : cases) check(c);
}

TEST(WalkSchema, GeminiRewrites) {
  // Null in a type list turns into "nullable":true, and a null entry in "enum" goes with it. With
  // several other types left, an "anyOf" is built: minimum moves into the integer branch while
  // description and nullable stay outside. A string "enum" is kept, but [1,2] is folded into the
  // description.
  const Case cases[] = {
      {R"({"type":["string","null"]})", kGemini, false, R"({"nullable":true,"type":"string"})"},
      {R"({"type":["string","integer","null"],"description":"d","minimum":1})", kGemini, false,
       R"({"anyOf":[{"type":"string"},{"minimum":1,"type":"integer"}],"description":"d","nullable":true})"},
      {R"({"type":["string","null"],"enum":["a",null]})", kGemini, false,
       R"({"enum":["a"],"nullable":true,"type":"string"})"},
      {R"({"anyOf":[{"type":"string","maxLength":3},{"type":"null"}],"description":"x"})", kGemini, false,
       R"({"description":"x","nullable":true,"type":"string"})"},
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"string","pattern":"^a"}}})", kGemini,
       false, R"j({"properties":{"a":{"description":"(pattern: ^a)","type":"string"}},"type":"object"})j"},
      {R"({"enum":[1,2],"type":"integer"})", kGemini, false, R"j({"description":"(enum: [1,2])","type":"integer"})j"},
      {R"({"enum":["a","b"],"type":"string"})", kGemini, false, R"({"enum":["a","b"],"type":"string"})"},
      {R"({"type":"integer","minimum":0,"multipleOf":2,"property_ordering":["a"]})", kGemini, false,
       R"j({"description":"(multipleOf: 2)","minimum":0,"propertyOrdering":["a"],"type":"integer"})j"},
      {R"({"type":"integer","minimum":0,"property_ordering":["a"]})", kGemini, true,
       R"j({"description":"(minimum: 0)","type":"integer"})j"},
  };
  for (const auto& c : cases) check(c);
}

TEST(WalkSchema, KeywordKeptByTarget) {
  // Non-strict Chat accepts unknown keywords; the other three option sets work from a fixed
  // selection. Strict narrows Gemini further, which is why "format" is kept by gemini and not by
  // gemini_strict. Matching is case-sensitive, so "Type" is rejected.
  const auto chat = schema_normalize_options(kChat, false);
  const auto strict = schema_normalize_options(kChat, true);
  const auto gemini = schema_normalize_options(kGemini, false);
  const auto gemini_strict = schema_normalize_options(kGemini, true);
  EXPECT_TRUE(schema_keyword_kept(chat, "x-anything"));
  EXPECT_FALSE(schema_keyword_kept(strict, "x-anything"));
  // Being kept here does not guarantee output: the walk still removes "$schema" for Chat, while
  // strict Neutral writes it.
  EXPECT_TRUE(schema_keyword_kept(strict, "$schema"));
  EXPECT_FALSE(schema_keyword_kept(gemini, "$schema"));
  EXPECT_TRUE(schema_keyword_kept(gemini, "format"));
  EXPECT_FALSE(schema_keyword_kept(gemini_strict, "format"));
  EXPECT_FALSE(schema_keyword_kept(gemini, "additionalProperties"));
  EXPECT_FALSE(schema_keyword_kept(strict, "Type"));
}

json nested_properties(int depth) {
  json node = json::object();
  // Wraps the previous node as property "a" of a new object, adding one schema level per pass.
  // nlohmann reads a brace list of string-and-value pairs as an object, so the nesting of braces
  // matters.
  for (int i = 0; i < depth; ++i) node = json{{"properties", {{"a", std::move(node)}}}};
  return node;
}

TEST(WalkSchema, DepthBound) {
  const auto options = schema_normalize_options(kChat, false);
  // The root is walked at depth 0, so 96 wraps put the innermost schema at depth 96, which is
  // still allowed; one more exceeds max_depth.
  EXPECT_TRUE(run(nested_properties(96), options).result.has_value());
  EXPECT_FALSE(run(nested_properties(97), options).result.has_value());
}

TEST(WalkSchema, NodeBound) {
  const auto options = schema_normalize_options(kChat, false);
  const auto wide = [](int members) {
    json properties = json::object();
    for (int i = 0; i < members; ++i) properties["p" + std::to_string(i)] = json::object();
    return json{{"properties", std::move(properties)}};
  };
  // 32767 properties plus the root make 32768 visits, exactly max_nodes. The limit is inclusive,
  // and one more property fails.
  const auto at_limit = run(wide(32767), options);
  EXPECT_TRUE(at_limit.result.has_value());
  EXPECT_EQ(at_limit.nodes_visited, 32768u);
  EXPECT_FALSE(run(wide(32768), options).result.has_value());
}

TEST(WalkSchema, ByteBoundChargesKeywordTextBeforeRenaming) {
  const auto options = schema_normalize_options(kChat, false);
  // "description" (11 bytes) plus the quoted text.
  const auto described = [](std::size_t total) { return json{{"description", std::string(total - 11 - 2, 'x')}}; };
  const auto exact = run(described(8388608), options);
  ASSERT_TRUE(exact.result.has_value());
  EXPECT_EQ(exact.bytes_charged, 8388608u);
  EXPECT_FALSE(run(described(8388609), options).result.has_value());

  // At the boundary the snake_case spelling is charged (its 21-byte name, ':' excluded, and "{}"), the camelCase
  // one is not.
  const std::size_t limit = 8388608;
  json snake = json::object();
  // This description alone costs limit - 22, that is 8388586. Adding 23 for
  // "additional_properties" with "{}" gives 8388609, one byte too many.
  snake["description"] = std::string(limit - 11 - 2 - (21 + 2) + 1, 'x');
  snake["additional_properties"] = json::object();
  const auto over = run(snake, options);
  EXPECT_FALSE(over.result.has_value());
  // Copied from snake so that the description is identical and the spelling of one key is the sole
  // difference.
  json camel = snake;
  camel.erase("additional_properties");
  camel["additionalProperties"] = json::object();
  const auto under = run(camel, options);
  ASSERT_TRUE(under.result.has_value());
  // The total equals the description's share, which shows that "additionalProperties" added
  // nothing.
  EXPECT_EQ(under.bytes_charged, limit - 23 + 1);
}

}  // namespace
