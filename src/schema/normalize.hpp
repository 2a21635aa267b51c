#pragma once
// The front door of schema normalisation: finds the schemas of a request body, decides per schema the target and
// whether strict mode applies, runs one memoised, budgeted normalisation each and writes the result (and a tool's
// `strict`) back. A schema that cannot be normalised becomes the permissive object schema; only an exhausted
// budget fails the request (400 "request schema budget exceeded").
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "schema/budget.hpp"
#include "schema/memo.hpp"
#include "schema/normalize_options.hpp"

namespace corvane::schema {

inline constexpr std::string_view kNoSchemaNormalizationEnv = "CORVANE_NO_SCHEMA_NORMALIZATION";
inline constexpr std::string_view kNoStrictEnv = "CORVANE_NO_STRICT";
inline constexpr std::string_view kNoSchemaCacheEnv = "CORVANE_NO_SCHEMA_CACHE";

// On for exactly "1" or "true" in any letter case; read afresh at every call.
bool env_switch_enabled(std::string_view name);

// Normalises `schema` in place for `options`. Without a budget nothing is charged and it cannot fail; with one,
// a failed charge leaves `schema` as it was.
std::expected<NormalizeOutcome, gateway::GatewayError> normalize_schema_cached(const SchemaNormalizeOptions& options,
                                                                               nlohmann::json& schema,
                                                                               RequestSchemaBudget* budget = nullptr,
                                                                               SchemaMemo& memo = process_schema_memo());

// One tool definition or Gemini declaration: its schema under `schema_member` ("parameters" or "input_schema")
// and its `strict` member.
std::expected<void, gateway::GatewayError> normalize_tool_schema(nlohmann::json& tool, SchemaTarget target,
                                                                 std::string_view schema_member,
                                                                 RequestSchemaBudget& budget);

// Every tool schema of a built provider body, in place; stops at the first error.
std::expected<void, gateway::GatewayError> normalize_request_tool_schemas(nlohmann::json& body, SchemaTarget target,
                                                                          RequestSchemaBudget& budget);

// A copy of the request whose tools with an `inputSchema` are rewritten as {"type":"function","function":{name,
// description (else the title), parameters}} plus their `cache_control`, the schema normalised neutrally.
std::expected<nlohmann::json, gateway::GatewayError> convert_mcp_tools(const nlohmann::json& request,
                                                                       RequestSchemaBudget& budget);
// The same, converting the caller's request in place of a copy.
std::expected<nlohmann::json, gateway::GatewayError> convert_mcp_tools(nlohmann::json&& request,
                                                                       RequestSchemaBudget& budget);

struct ResponseSchemaNormalization {
  nlohmann::json schema;
  bool changed = false;    // `schema` differs from the input
  bool fell_back = false;  // a normalisation fell back to the permissive object schema
  bool strict = false;     // strict mode holds for `schema`
  bool skipped = false;    // normalisation is switched off
  bool wrapped = false;    // the input became the "response" property of an object; read the answer's "response"
};

// A response_format schema for `target`: normalised neutrally, wrapped in an object when its root is none, then
// normalised for the target with `strict`. Works on a copy.
std::expected<ResponseSchemaNormalization, gateway::GatewayError> normalize_response_schema(
    SchemaTarget target, const nlohmann::json& schema, bool strict, RequestSchemaBudget* budget = nullptr);

}  // namespace corvane::schema
