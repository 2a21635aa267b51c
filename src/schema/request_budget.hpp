#pragma once
// Every schema a request carries is measured and charged to one budget per upstream build before any work is done
// on it, so a request with huge or very many schemas is refused rather than normalised.
#include <cstdint>
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"

namespace corvane::schema {

struct RequestSchemaBudget {
  std::uint64_t max_schemas = 1024;
  std::uint64_t max_schema_nodes = 262144;
  std::uint64_t max_schema_string_bytes = 33554432;
  std::uint64_t max_schema_bytes = 67108864;
  std::uint64_t max_normalizations = 512;
  std::uint64_t max_normalization_nodes = 524288;
  std::uint64_t max_normalization_bytes = 67108864;
  std::uint64_t max_validators = 128;
  std::uint64_t max_validator_bytes = 33554432;

  std::uint64_t schemas = 0;
  std::uint64_t schema_nodes = 0;
  std::uint64_t schema_string_bytes = 0;
  std::uint64_t schema_bytes = 0;
  std::uint64_t normalizations = 0;
  std::uint64_t normalization_nodes = 0;
  std::uint64_t normalization_bytes = 0;
  std::uint64_t validators = 0;
  std::uint64_t validator_bytes = 0;
};

// 400 "request schema budget exceeded".
gateway::GatewayError schema_budget_error();

// Charges every schema of the request (tools, response formats, the Responses tool extensions). The measure is
// not in place yet: nothing is charged and every request passes.
std::expected<void, gateway::GatewayError> charge_request_schemas(RequestSchemaBudget& budget,
                                                                  const nlohmann::json& request);

}  // namespace corvane::schema
