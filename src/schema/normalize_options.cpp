/*
 * Maps an upstream wire to its schema dialect and a dialect to the full option record of one
 * normalisation, and supplies the fallback schema.
 */
#include "schema/normalize_options.hpp"

namespace corvane::schema {

// The size limits keep their defaults. For Gemini with strict true this gives the Gemini nullable
// style, one_of_as_any_of on and rewrite_patterns off.
SchemaNormalizeOptions schema_normalize_options(SchemaTarget target, bool strict) {
  SchemaNormalizeOptions options;
  options.target = target;
  options.strict = strict;
  options.nullable_style = target == SchemaTarget::Gemini ? NullableStyle::Gemini : NullableStyle::Keep;
  options.one_of_as_any_of = target == SchemaTarget::Responses || target == SchemaTarget::Gemini;
  options.rewrite_patterns = target == SchemaTarget::Responses;
  return options;
}

SchemaTarget schema_target_for_wire(model::WireFormat wire) {
  switch (wire) {
    case model::WireFormat::openai_chat: return SchemaTarget::ChatCompletions;
    case model::WireFormat::openai_responses: return SchemaTarget::Responses;
    case model::WireFormat::anthropic_messages: return SchemaTarget::AnthropicMessages;
    case model::WireFormat::google_generate_content: return SchemaTarget::Gemini;
  }
  // Reached only by a value outside the four wires above, which is then treated as chat.
  return SchemaTarget::ChatCompletions;
}

nlohmann::json permissive_object_schema() {
  return nlohmann::json::object({{"type", "object"}, {"properties", nlohmann::json::object()}});
}

}  // namespace corvane::schema
