#include "schema/normalize_options.hpp"

namespace corvane::schema {

SchemaNormalizeOptions schema_normalize_options(SchemaTarget target, bool strict) {
  SchemaNormalizeOptions options;
  options.target = target;
  options.strict = strict;
  options.nullable_style = target == SchemaTarget::Gemini ? NullableStyle::Gemini : NullableStyle::Keep;
  options.one_of_as_any_of = target == SchemaTarget::Responses || target == SchemaTarget::Gemini;
  options.rewrite_patterns = target == SchemaTarget::Responses;
  return options;
}

nlohmann::json permissive_object_schema() {
  return nlohmann::json::object({{"type", "object"}, {"properties", nlohmann::json::object()}});
}

}  // namespace corvane::schema
