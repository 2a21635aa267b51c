#pragma once
// A client's chat-style JSON-schema response format written where each upstream dialect expects it.
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "model/wire_identity.hpp"
#include "schema/budget.hpp"

namespace corvane::reasoning {

// Removes `x-shim` from the body; when the request's `response_format` is a "json_schema" one with a schema,
// writes it into the body in the wire's place (Responses `text.format`, chat `response_format`, Gemini
// `generationConfig`, Anthropic `output_config.format`); then charges the body's schemas. The schema goes as the
// client gave it for now.
std::expected<void, gateway::GatewayError> apply_native_structured_output(const nlohmann::json& request,
                                                                          model::WireFormat wire,
                                                                          nlohmann::json& body,
                                                                          schema::RequestSchemaBudget& budget);

}  // namespace corvane::reasoning
