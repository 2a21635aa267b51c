#pragma once
// The schema walker: rewrites one JSON Schema into the form a target dialect accepts, in one recursive pass that
// enforces the normalisation budgets, expands references inline, renames and upgrades keywords, drops what the
// target does not accept (keeping its text in "description") and, in strict mode, closes object schemas.
// It never writes a message: it returns the rewritten schema or nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "schema/normalize_options.hpp"
#include "platform/url.hpp"

namespace corvane::schema {

using platform::Url;

// Applied in this order; the snake_case value replaces a camelCase one already present.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> SNAKE_CASE_ALIASES = {{
    {"any_of", "anyOf"},
    {"one_of", "oneOf"},
    {"all_of", "allOf"},
    {"additional_properties", "additionalProperties"},
    {"pattern_properties", "patternProperties"},
    {"property_ordering", "propertyOrdering"},
    {"min_items", "minItems"},
    {"max_items", "maxItems"},
    {"min_length", "minLength"},
    {"max_length", "maxLength"},
    {"min_properties", "minProperties"},
    {"max_properties", "maxProperties"},
    {"exclusive_minimum", "exclusiveMinimum"},
    {"exclusive_maximum", "exclusiveMaximum"},
}};

// Subschema containers: their subschemas are charged when walked, not as text.
inline constexpr std::array<std::string_view, 19> UNCHARGED_KEYWORDS = {
    "if",         "not",           "then",          "else",        "items",          "anyOf",
    "oneOf",      "allOf",         "$defs",         "contains",    "properties",     "prefixItems",
    "definitions", "propertyNames", "dependentSchemas", "unevaluatedItems", "patternProperties",
    "additionalProperties", "unevaluatedProperties",
};

// Objects whose member values are subschemas.
inline constexpr std::array<std::string_view, 3> SCHEMA_MAP_KEYWORDS = {"properties", "patternProperties",
                                                                        "dependentSchemas"};

// A single subschema.
inline constexpr std::array<std::string_view, 10> SUBSCHEMA_KEYWORDS = {
    "items", "contains", "additionalProperties", "unevaluatedProperties", "unevaluatedItems",
    "propertyNames", "not", "if", "then", "else",
};

// Arrays of subschemas.
inline constexpr std::array<std::string_view, 4> SCHEMA_ARRAY_KEYWORDS = {"anyOf", "oneOf", "allOf", "prefixItems"};

// Where a schema as a client writes it holds other schemas, in every draft the gateway reads (before the walker's
// rewrites): one schema, a list of schemas, or an object of named schemas. `items` may be one or a list; a
// `dependencies` member may be a list of property names instead of a schema.
inline constexpr std::array<std::string_view, 12> WRITTEN_SUBSCHEMA_KEYWORDS = {
    "items",   "additionalItems", "additionalProperties", "contains",         "propertyNames",
    "not",     "if",              "then",                 "else",             "unevaluatedItems",
    "unevaluatedProperties", "contentSchema",
};
inline constexpr std::array<std::string_view, 5> WRITTEN_SCHEMA_ARRAY_KEYWORDS = {"items", "allOf", "anyOf", "oneOf",
                                                                                 "prefixItems"};
inline constexpr std::array<std::string_view, 6> WRITTEN_SCHEMA_MAP_KEYWORDS = {
    "properties", "patternProperties", "dependentSchemas", "dependencies", "$defs", "definitions"};

// Calls `visit` on every object `schema` holds as a schema at one of those places (not on booleans, nor on
// anything that is no schema); nothing for a `schema` that is no object.
void for_each_written_subschema(nlohmann::json& schema, const std::function<void(nlohmann::json&)>& visit);

inline constexpr std::array<std::string_view, 14> STRICT_KEPT_KEYWORDS = {
    "type",  "enum",  "title", "description", "required", "properties",           "items",
    "anyOf", "oneOf", "allOf", "const",       "$schema",  "additionalProperties", "prefixItems",
};

inline constexpr std::array<std::string_view, 17> GEMINI_KEPT_KEYWORDS = {
    "type",     "enum",     "title",      "description", "nullable", "format", "minimum", "maximum", "minItems",
    "maxItems", "required", "properties", "items",       "anyOf",    "oneOf",  "allOf",   "propertyOrdering",
};

// The `$schema` written for the neutral target.
inline constexpr std::string_view kDraft2020MetaSchema = "https://json-schema.org/draft/2020-12/schema";

// One walk's state. The counters only grow, across repeated walks of referenced schemas too.
struct WalkContext {
  WalkContext(const SchemaNormalizeOptions& walk_options, const SchemaResourceIndex& resource_index)
      : options(walk_options), index(resource_index) {}

  const SchemaNormalizeOptions& options;
  const SchemaResourceIndex& index;
  std::uint64_t nodes_visited = 0;
  std::uint64_t bytes_charged = 0;  // saturates
  std::set<std::string, std::less<>> expanding_refs;  // references being expanded on the current path
};

// `schema` rewritten for the context's target, or nothing when it cannot be. `base` is the URL that relative
// identifiers and references of `schema` resolve against.
std::optional<nlohmann::json> walk_schema(WalkContext& context, nlohmann::json schema, std::uint64_t depth,
                                          const Url& base);

struct ResolvedSchemaRef {
  nlohmann::json schema;  // a copy of the target, without its "$id"
  std::shared_ptr<const Url> base;
};

// The node `uri` names inside the indexed document: the document itself, a JSON Pointer fragment within it, or
// an anchor. Nothing when any of these is missing or the fragment's percent-escapes are malformed.
std::optional<ResolvedSchemaRef> resolve_schema_ref(const SchemaResourceIndex& index, const Url& uri);

// `text` when it names one of the seven JSON Schema types.
std::optional<std::string_view> schema_type_name(std::optional<std::string_view> text);

// Whether every value has the JSON type name `name` (arrays and objects have none).
bool enum_all_of_type(const nlohmann::json& values, std::string_view name);

// Whether some required name is not a member of `properties`.
bool required_missing_from_properties(const std::set<std::string, std::less<>>& required,
                                      const nlohmann::json& properties);

// Whether the target keeps `keyword` in a schema.
bool schema_keyword_kept(const SchemaNormalizeOptions& options, std::string_view keyword);

}  // namespace corvane::schema
