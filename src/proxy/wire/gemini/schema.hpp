#pragma once
// Gemini clients write schemas in the Gemini API's own dialect: upper-case type names, `nullable`, integer limits as
// decimal strings and a `propertyOrdering` hint. The gateway reads JSON Schema, so function parameters and the
// response schema of a Gemini request are turned into it once, here.
#include <nlohmann/json.hpp>

namespace corvane::proxy::wire::gemini {

// `schema` read as a Gemini Schema and written as JSON Schema: every `type` lower-cased ("TYPE_UNSPECIFIED" goes),
// `nullable` true adds "null" to the type, `nullable` false and `propertyOrdering` go, integer limits written as
// strings become integers. Followed through `properties` values, `items`, `anyOf` elements and
// `additionalProperties`; property names, `enum` and `default` values and other keywords stay as sent. A value
// that is not an object is returned unchanged.
nlohmann::json gemini_schema_to_json_schema(const nlohmann::json& schema);

// A JSON Schema (`responseJsonSchema`) whose type names may be written as Gemini writes them: every `type` text
// lower-cased, as above, in the schema and every schema it holds wherever a schema reader finds one (properties,
// items, the combinators, definitions, dependencies and the rest). Nothing else changes; a value that is not an
// object is returned unchanged.
nlohmann::json json_schema_with_lower_case_types(const nlohmann::json& schema);

}  // namespace corvane::proxy::wire::gemini
