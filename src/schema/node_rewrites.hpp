#pragma once
// Small rewrites of one schema node that the schema walker applies for a target. None keeps state or writes a
// message: failures are plain results that fail the whole normalisation.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::schema {

// Constraints whose text is kept in "description" when a target drops them.
inline constexpr std::array<std::string_view, 33> FOLDED_CONSTRAINT_KEYWORDS = {
    "default",          "examples",         "pattern",           "format",        "minimum",
    "maximum",          "exclusiveMinimum", "exclusiveMaximum",  "multipleOf",    "minLength",
    "maxLength",        "minItems",         "maxItems",          "minProperties", "maxProperties",
    "uniqueItems",      "enum",             "const",             "contentEncoding", "contentMediaType",
    "if",               "then",             "else",              "not",           "dependentRequired",
    "dependentSchemas", "patternProperties", "propertyNames",    "contains",      "minContains",
    "maxContains",      "readOnly",         "writeOnly",
};

// Appends " (keyword: value)" to the object's "description" (a non-string description counts as empty), unless
// the keyword is outside FOLDED_CONSTRAINT_KEYWORDS or the description already mentions it. Leading white space
// of the result is removed.
void fold_constraint_into_description(nlohmann::json& node, std::string_view keyword, const nlohmann::json& value);

// Turns an "anyOf" of one schema and any number of {"type":"null"} members into that schema's members merged
// into the node (the node's own members win), plus "nullable": true when `add_nullable`. True means failure (the
// one schema is not an object); the node is then unchanged.
bool collapse_nullable_any_of(nlohmann::json& node, bool add_nullable);

// The elements of `members` (an array), in order, whose "type" is not exactly the string "null".
std::vector<const nlohmann::json*> non_null_members(const nlohmann::json& members);

// Whether "type" is or contains "null", or some "anyOf" member (recursively) allows null.
bool schema_allows_null(const nlohmann::json& schema);

// The pattern without its lookahead and lookbehind groups; nothing when it ends in a lone backslash, inside a
// character class or inside a lookaround group.
std::optional<std::string> strip_lookaround(std::string_view pattern);

}  // namespace corvane::schema
