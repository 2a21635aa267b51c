#pragma once
// A client's chat-style JSON-schema response format written where each upstream dialect expects it.
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "model/wire_identity.hpp"
#include "schema/budget.hpp"

namespace corvane::reasoning {

// Removes `x-shim` from the body. When the request's `response_format` is a "json_schema" one with a schema, the
// schema is normalised for the wire's dialect (wrapped in an object when its root is none) and written into the
// body in the wire's place: Responses `text.format`, chat `response_format`, Gemini `generationConfig`, Anthropic
// `output_config.format`. Every schema of the body is then charged to the budget. Errors are the schema budget's,
// and a failing normalisation leaves the body without its response format.
// The strict flag a "json_schema" response format asks of the normaliser: `json_schema.strict` when it is a boolean,
// else true. Gemini has no strict mode, and its schemas cannot close objects, so for that wire it is always false:
// the schema still goes upstream as given and answers are still checked against it.
bool response_schema_strict(model::WireFormat wire, const nlohmann::json& json_schema);

std::expected<void, gateway::GatewayError> apply_native_structured_output(const nlohmann::json& request,
                                                                          model::WireFormat wire,
                                                                          nlohmann::json& body,
                                                                          schema::RequestSchemaBudget& budget);

}  // namespace corvane::reasoning
