/*
 * Makes sure a response schema has an object at its root. A root typed "object" is copied
 * unchanged; anything else, including a schema without a type, becomes the required response
 * property of a new object.
 */
#include "schema/response_schema.hpp"

#include <utility>

#include "json/lookup.hpp"

namespace corvane::schema {

using Json = nlohmann::json;

std::expected<ResponseSchemaNormalization, gateway::GatewayError> normalize_response_schema(SchemaTarget,
                                                                                            const Json& schema,
                                                                                            bool strict,
                                                                                            RequestSchemaBudget&) {
  ResponseSchemaNormalization result;
  result.strict = strict;
  const std::string* type = json::text_member(schema, "type");
  if (type != nullptr && *type == "object") {
    result.schema = schema;
    return result;
  }
  // {"type":"string"} becomes
  // {"type":"object","properties":{"response":{"type":"string"}},"required":["response"]}.
  result.schema =
      Json{{"type", "object"}, {"properties", {{"response", schema}}}, {"required", Json::array({"response"})}};
  result.wrapped = true;
  result.changed = true;
  return result;
}

}  // namespace corvane::schema
