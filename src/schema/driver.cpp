/*
 * Turns one schema document into a form its target accepts, or gives nothing. A first pass over
 * the untouched input records which URI each nested schema is known by and which base applies to
 * it. A copy then goes through walk_schema with that index at hand, and the result is judged by
 * schema_violates_target, which recurses through subschemas_violate. The index holds raw pointers
 * into the input, so the input has to stay alive and unchanged until the walk is over. Any failed
 * step ends the run without a partial result.
 */
#include "schema/driver.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "model/usage.hpp"
#include "schema/walk.hpp"

namespace corvane::schema {
namespace {

using Json = nlohmann::json;
using json::object_member;
using model::add_saturating;

// Members the index pass looks into; nothing else is (references are never followed from here).
constexpr std::array<std::string_view, 5> kIndexedMaps = {"$defs", "definitions", "properties", "patternProperties",
                                                          "dependentSchemas"};
constexpr std::array<std::string_view, 10> kIndexedSingles = {
    "items", "contains", "additionalProperties", "unevaluatedProperties", "unevaluatedItems",
    "propertyNames", "not", "if", "then", "else",
};
// Both spellings are followed, so an identifier beneath "any_of" is indexed just like one beneath
// "anyOf".
constexpr std::array<std::string_view, 7> kIndexedArrays = {"anyOf",       "oneOf",  "allOf", "prefixItems",
                                                            "any_of",      "one_of", "all_of"};

constexpr std::array<std::string_view, 3> kTextMembers = {"title", "description", "format"};
constexpr std::array<std::string_view, 5> kNumberMembers = {"minimum", "maximum", "exclusiveMinimum",
                                                            "exclusiveMaximum", "multipleOf"};
constexpr std::array<std::string_view, 3> kSubschemaArrays = {"anyOf", "oneOf", "allOf"};

// The kind is tested first because get_ref throws when the value is not a string.
bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The index pass: iterative, with its own counters, separate from the walker's.
class Indexer {
 public:
  // Both arguments are kept by reference and must outlive the indexer.
  Indexer(const SchemaNormalizeOptions& options, SchemaResourceIndex& index) : options_(options), index_(index) {}

  bool run(const Json& root, SchemaResourceIndex::BaseUrl base) {
    // The root is entered under the document base before anything is visited. A nested "$id" that
    // resolves to that same address therefore meets this entry in claim and fails the pass.
    index_.documents.emplace(base->href(), &root);
    stack_.push_back({&root, std::move(base), 0});
    while (!stack_.empty()) {
      // The item is moved out before the pop because visit pushes children onto the same vector,
      // which may reallocate and would leave a reference into it dangling.
      Item item = std::move(stack_.back());
      stack_.pop_back();
      if (!visit(item)) return false;
    }
    return true;
  }

 private:
  // The base here is the one inherited from above; the node's own "$id" is applied only in visit.
  // It is a shared pointer, so siblings carry one Url between them.
  struct Item {
    const Json* node;
    SchemaResourceIndex::BaseUrl base;
    std::uint64_t depth;
  };

  bool visit(Item& item) {
    ++visited_;
    // The node is counted before the test, so max_nodes of 3 admits three nodes and the fourth
    // fails. Non-objects count as well. The root has depth 0, so max_depth of 2 admits three
    // levels.
    if (visited_ > options_.max_nodes || item.depth > options_.max_depth) return false;
    const Json& node = *item.node;
    if (!node.is_object()) return true;

    SchemaResourceIndex::BaseUrl base = std::move(item.base);
    if (const Json* id = object_member(node, "$id"); id != nullptr && id->is_string()) {
      const std::string& text = id->get_ref<const std::string&>();
      auto resolved = Url::parse(text, base.get());
      if (!resolved) return false;
      // The full form is copied first, since the next step strips the fragment and the anchor
      // entry below still needs it.
      const Url with_fragment = *resolved;
      resolved->clear_fragment();
      if (!charge_uri(resolved->href())) return false;
      if (resolved->href() != base->href()) base = std::make_shared<const Url>(std::move(*resolved));
      // An empty "$id" or one that starts with "#" names no new document, so claiming the base for
      // it would clash with the node that already owns that base. Its fragment, if it has one, is
      // still claimed as an anchor below.
      if (!text.empty() && text.front() != '#' && !claim(index_.documents, base->href(), node)) return false;
      if (const auto& fragment = with_fragment.fragment(); fragment && !fragment->empty()) {
        if (!charge_uri(with_fragment.href()) || !claim(index_.anchors, with_fragment.href(), node)) return false;
      }
    }
    // Recorded after "$id" has been applied, so a node that renames itself is listed under its own
    // new base, not its parent's.
    index_.bases.emplace(&node, base);

    for (const char* keyword : {"$anchor", "$dynamicAnchor"}) {
      const Json* anchor = object_member(node, keyword);
      if (anchor == nullptr || !anchor->is_string()) continue;
      Url named = *base;
      named.set_fragment(anchor->get_ref<const std::string&>());
      if (!charge_uri(named.href()) || !claim(index_.anchors, named.href(), node)) return false;
    }

    // Children start from this node's base, one level deeper. The stack reverses their order,
    // which is harmless because a clash of names is found whichever node comes first.
    const std::uint64_t depth = item.depth + 1;
    for (const std::string_view keyword : kIndexedMaps) {
      const Json* map = object_member(node, keyword);
      if (map == nullptr || !map->is_object()) continue;
      for (const Json& member : *map) stack_.push_back({&member, base, depth});
    }
    for (const std::string_view keyword : kIndexedSingles) {
      if (const Json* single = object_member(node, keyword)) stack_.push_back({single, base, depth});
    }
    for (const std::string_view keyword : kIndexedArrays) {
      const Json* list = object_member(node, keyword);
      if (list == nullptr || !list->is_array()) continue;
      for (const Json& element : *list) stack_.push_back({&element, base, depth});
    }
    return true;
  }

  // The budget is a running total for the whole pass, not a limit per URI. With max_bytes of 100,
  // two URIs of 60 bytes fail at the second.
  bool charge_uri(const std::string& text) {
    uri_bytes_ = add_saturating(uri_bytes_, text.size());
    return uri_bytes_ <= options_.max_bytes;
  }

  // The same node under the same key again is no conflict.
  static bool claim(std::map<std::string, SchemaResourceIndex::Node, std::less<>>& map, const std::string& key,
                    const Json& node) {
    // try_emplace leaves an existing entry alone, so the iterator shows the earlier owner. One
    // node meets itself here when its "$anchor" and "$dynamicAnchor" carry the same name.
    const auto [it, inserted] = map.try_emplace(key, &node);
    return inserted || it->second == &node;
  }

  const SchemaNormalizeOptions& options_;
  SchemaResourceIndex& index_;
  std::vector<Item> stack_;
  std::uint64_t visited_ = 0;
  std::uint64_t uri_bytes_ = 0;
};

// A missing type is a breach only under strict or for Gemini, and "anyOf" excuses it. A type array
// passes only without strict and with NullableStyle::Keep; emptiness is tested apart because
// all_type_names is true for an empty array.
bool type_violates(const Json& schema, const SchemaNormalizeOptions& options) {
  const Json* type = object_member(schema, "type");
  if (type == nullptr) {
    return (options.strict || options.target == SchemaTarget::Gemini) && !schema.contains("anyOf");
  }
  if (type->is_string()) return !schema_type_name(type->get_ref<const std::string&>());
  if (type->is_array()) {
    return options.strict || options.nullable_style != NullableStyle::Keep || type->empty() || !all_type_names(*type);
  }
  return true;
}

// Works as an allow list: a single keyword outside GEMINI_KEPT_KEYWORDS is enough to refuse the
// schema. "allOf" and "oneOf" are refused whatever that list holds.
bool gemini_violates(const Json& schema) {
  if (const Json* type = object_member(schema, "type"); type != nullptr && is_text(*type, "null")) return true;
  for (const auto& [name, value] : schema.items()) {
    if (std::ranges::find(GEMINI_KEPT_KEYWORDS, name) == GEMINI_KEPT_KEYWORDS.end()) return true;
  }
  return schema.contains("allOf") || schema.contains("oneOf");
}

// Absent members pass; only a member that is present with the wrong JSON kind is a breach. An
// "enum" must also have at least one entry.
bool member_kinds_violate(const Json& schema) {
  for (const std::string_view name : kTextMembers) {
    if (const Json* value = object_member(schema, name); value != nullptr && !value->is_string()) return true;
  }
  if (const Json* pattern = object_member(schema, "pattern"); pattern != nullptr && !pattern->is_string()) return true;
  if (const Json* values = object_member(schema, "enum"); values != nullptr && (!values->is_array() || values->empty()))
    return true;
  if (const Json* nullable = object_member(schema, "nullable"); nullable != nullptr && !nullable->is_boolean())
    return true;
  for (const std::string_view name : kNumberMembers) {
    if (const Json* value = object_member(schema, name); value != nullptr && !value->is_number()) return true;
  }
  return false;
}

// Runs after type_violates, which under strict has already refused type arrays, so comparing with
// a single name is enough here.
bool strict_shape_violates(const Json& schema) {
  const Json* type = object_member(schema, "type");
  if (type == nullptr) return false;
  if (is_text(*type, "object")) {
    const Json* properties = object_member(schema, "properties");
    const Json* additional = object_member(schema, "additionalProperties");
    const Json* required = object_member(schema, "required");
    if (properties == nullptr || !properties->is_object()) return true;
    if (additional == nullptr || !additional->is_boolean() || additional->get<bool>()) return true;
    // The comparison is by count: two properties call for two entries. It relies on
    // schema_violates_target having refused repeated entries beforehand.
    return required == nullptr || !required->is_array() || required->size() != properties->size();
  }
  if (is_text(*type, "array")) return !schema.contains("items") && !schema.contains("prefixItems");
  return false;
}

bool subschemas_violate(const Json& schema, const SchemaNormalizeOptions& options, std::uint64_t depth) {
  const std::uint64_t next = depth + 1;
  for (const std::string_view keyword : SCHEMA_MAP_KEYWORDS) {
    const Json* map = object_member(schema, keyword);
    if (map == nullptr) continue;
    if (!map->is_object()) return true;
    for (const Json& member : *map) {
      if (schema_violates_target(member, options, next)) return true;
    }
  }
  for (const std::string_view keyword : SUBSCHEMA_KEYWORDS) {
    const Json* single = object_member(schema, keyword);
    if (single == nullptr) continue;
    // A boolean is a plain switch in these places, not a schema to judge. Without this exemption
    // the "additionalProperties": false that strict demands would itself be refused as a boolean
    // schema.
    if (single->is_boolean() &&
        (keyword == "additionalProperties" || (keyword == "items" && schema.contains("prefixItems")))) {
      continue;
    }
    if (schema_violates_target(*single, options, next)) return true;
  }
  for (const std::string_view keyword : kSubschemaArrays) {
    const Json* list = object_member(schema, keyword);
    if (list == nullptr) continue;
    if (!list->is_array()) return true;
    for (const Json& element : *list) {
      if (schema_violates_target(element, options, next)) return true;
    }
  }
  if (const Json* prefix = object_member(schema, "prefixItems"); prefix != nullptr) {
    if (!prefix->is_array()) return true;
    for (const Json& element : *prefix) {
      if (schema_violates_target(element, options, next)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<SchemaResourceIndex> index_schema_resources(const Json& root, const SchemaNormalizeOptions& options) {
  auto base = Url::parse(kSchemaDocumentBase);
  if (!base) return std::nullopt;
  SchemaResourceIndex index;
  Indexer indexer(options, index);
  if (!indexer.run(root, std::make_shared<const Url>(std::move(*base)))) return std::nullopt;
  return index;
}

std::optional<Json> normalize_schema_document(const Json& schema, const SchemaNormalizeOptions& options) {
  auto base = Url::parse(kSchemaDocumentBase);
  if (!base) return std::nullopt;
  const auto index = index_schema_resources(schema, options);
  if (!index) return std::nullopt;
  WalkContext context(options, *index);
  // The walk gets its own copy to change, so the nodes the index points at keep their original
  // content.
  Json copy = schema;
  auto walked = walk_schema(context, std::move(copy), 0, *base);
  // The walk's output is judged afresh from depth 0, so a construct it left in place that the
  // target refuses yields nothing.
  if (!walked || schema_violates_target(*walked, options, 0)) return std::nullopt;
  return walked;
}

bool schema_violates_target(const Json& schema, const SchemaNormalizeOptions& options, std::uint64_t depth) {
  if (depth > options.max_depth) return true;
  if (!schema.is_object()) {
    if (!schema.is_boolean()) return true;
    return options.strict || options.target == SchemaTarget::Responses || options.target == SchemaTarget::Gemini;
  }
  if (type_violates(schema, options)) return true;
  if (options.target == SchemaTarget::Gemini && gemini_violates(schema)) return true;
  if (options.strict && schema.contains("allOf")) return true;
  // References and definitions must be gone for every target. Only the schema's own keywords are
  // tested, so a key inside a map of subschemas is not mistaken for one.
  if (schema.contains("$ref") || schema.contains("$defs")) return true;
  if (const Json* required = object_member(schema, "required");
      required != nullptr && (!required->is_array() || has_non_string_or_duplicate(*required))) {
    return true;
  }
  if (member_kinds_violate(schema)) return true;
  if (options.strict && strict_shape_violates(schema)) return true;
  return subschemas_violate(schema, options, depth);
}

bool all_type_names(const Json& entries) {
  return std::ranges::all_of(entries, [](const Json& entry) {
    return entry.is_string() && schema_type_name(entry.get_ref<const std::string&>()).has_value();
  });
}

bool has_non_string_or_duplicate(const Json& entries) {
  // The views point into the strings of the array, so nothing is copied; they hold because the
  // array is not changed during the loop.
  std::set<std::string_view> seen;
  for (const Json& entry : entries) {
    if (!entry.is_string() || !seen.insert(entry.get_ref<const std::string&>()).second) return true;
  }
  return false;
}

}  // namespace corvane::schema
