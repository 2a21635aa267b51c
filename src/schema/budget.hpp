#pragma once
// Every schema a request carries is measured and charged to one budget per upstream build before any work is done
// on it (normalising, compiling a validator, forwarding), so a request with huge or very many schemas is refused
// with a 400 instead of costing the gateway unbounded work.
#include <cstdint>
#include <expected>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "schema/validator.hpp"

namespace corvane::schema {

// One request build's schema budget: nine limits, then nine counters. The limits are fields so that each charge
// compares against the record it is given.
struct RequestSchemaBudget {
  RequestSchemaBudget() noexcept
      : max_schemas(1024),
        max_schema_nodes(262144),
        max_schema_string_bytes(33554432),
        max_schema_bytes(67108864),
        max_normalizations(512),
        max_normalization_nodes(524288),
        max_normalization_bytes(67108864),
        max_validators(128),
        max_validator_bytes(33554432) {}

  std::uint64_t max_schemas;
  std::uint64_t max_schema_nodes;
  std::uint64_t max_schema_string_bytes;
  std::uint64_t max_schema_bytes;
  std::uint64_t max_normalizations;
  std::uint64_t max_normalization_nodes;
  std::uint64_t max_normalization_bytes;
  std::uint64_t max_validators;
  std::uint64_t max_validator_bytes;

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

// The size of one JSON value. Every value is a node; `string_bytes` counts string values and member names;
// `estimated_bytes` guesses its memory: a string 96 + length, an object 640 + (32 + name length) per member,
// anything else 64 (children are nodes of their own).
struct SchemaMeasure {
  std::uint64_t nodes = 0;
  std::uint64_t string_bytes = 0;
  std::uint64_t estimated_bytes = 0;

  bool operator==(const SchemaMeasure&) const = default;
};

using SchemaBudgetResult = std::expected<void, gateway::GatewayError>;

// 400 "request schema budget exceeded".
gateway::GatewayError schema_budget_error();

// Walks without recursion and gives up as soon as a value passes 524288 nodes or 64 MiB of strings or estimate.
std::expected<SchemaMeasure, gateway::GatewayError> measure_schema(const nlohmann::json& value);

// One schema and its measure against the schema counters.
SchemaBudgetResult charge_measured_schema(RequestSchemaBudget& budget, const SchemaMeasure& measure);
SchemaBudgetResult measure_and_charge_schema(RequestSchemaBudget& budget, const nlohmann::json& schema);

// One normalisation pass over `schema` (run once on the input and once on the result).
SchemaBudgetResult charge_schema_normalization(RequestSchemaBudget& budget, const nlohmann::json& schema);

// One validator compiled from `schema`: the validator count, then the schema as a normalisation and as a schema.
SchemaBudgetResult charge_schema_validator(RequestSchemaBudget& budget, const nlohmann::json& schema);

// The memory a kept validator's value costs: its estimate plus 128.
SchemaBudgetResult charge_validator_bytes(RequestSchemaBudget& budget, const nlohmann::json& value);

// Every schema a request body holds: its tools and response formats, those inside Responses items carried in
// messages, and those of the top-level "x-" extension members (the Responses tool lists among them).
SchemaBudgetResult charge_request_schemas(RequestSchemaBudget& budget, const nlohmann::json& request);
// The same charges `passes` times over, as that many calls in a row would make them, from one walk of `request`.
SchemaBudgetResult charge_request_schemas(RequestSchemaBudget& budget, const nlohmann::json& request,
                                          std::uint32_t passes);
// The body level of that walk: no "x-" members.
SchemaBudgetResult charge_body_schemas(RequestSchemaBudget& budget, const nlohmann::json& body);
// One tool definition in any of the wire shapes, its nested tools included.
SchemaBudgetResult charge_tool_schemas(RequestSchemaBudget& budget, const nlohmann::json& tool);

// The 400 a failed compilation becomes: "JSON schema exceeds validation limits" or "invalid or unresolved JSON
// schema"; the cause stays out of the answer.
gateway::GatewayError schema_compile_error(const SchemaCompileError& error);

// `compile_schema_validator` with its failure as that 400. References to other documents are never fetched.
std::expected<SchemaValidator, gateway::GatewayError> compile_request_validator(const nlohmann::json& schema);

}  // namespace corvane::schema
