#pragma once
// A client's response schema made fit for one upstream dialect: a schema whose root is no object is wrapped in one
// with a single required `response` property, since every native structured-output mode wants an object at the root.
#include <expected>
#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "schema/normalize_options.hpp"
#include "schema/request_budget.hpp"

namespace corvane::schema {

struct ResponseSchemaNormalization {
  nlohmann::json schema;
  bool changed = false;          // `schema` differs from the input
  bool schema_fallback = false;  // a normalisation fell back to the permissive object schema
  bool strict = false;           // strict mode holds for `schema`
  bool wrapped = false;          // the input became the `response` property of an object
};

// The schema for `dialect` (0 chat, 1 Responses, 2 Anthropic, 3 Gemini) with the client's strict flag. Only the
// wrapping is done for now: the schema is otherwise carried over as given and strict stays as asked.
std::expected<ResponseSchemaNormalization, gateway::GatewayError> normalize_response_schema(
    SchemaTarget dialect, const nlohmann::json& schema, bool strict, RequestSchemaBudget& budget);

}  // namespace corvane::schema
