/*
 * Builds the provider error, status 400, that stands for an exhausted request schema budget.
 */
#include "schema/request_budget.hpp"

namespace corvane::schema {

gateway::GatewayError schema_budget_error() {
  return gateway::GatewayError::provider_error(400, "request schema budget exceeded");
}

std::expected<void, gateway::GatewayError> charge_request_schemas(RequestSchemaBudget&, const nlohmann::json&) {
  return {};
}

}  // namespace corvane::schema
