/*
 * Rewrites the JSON schemas of a request into the form a target takes and charges the work to the
 * request's budget. Tool lists, MCP tools and response schemas all go through
 * normalize_schema_cached, which takes the result from the memo or normalises, compiles and stores
 * it. A schema that cannot be normalised or compiled becomes a permissive object schema, flagged
 * as fell_back, while errors come from measuring and charging. Schemas are changed in place, so
 * callers check the type again after the call.
 */
#include "schema/normalize.hpp"

#include <optional>
#include <string>
#include <utility>

#include "json/assign.hpp"
#include "json/lookup.hpp"
#include "platform/env.hpp"
#include "schema/driver.hpp"
#include "schema/validator.hpp"

namespace corvane::schema {
namespace {

using Json = nlohmann::json;
using gateway::GatewayError;

bool type_is_object(const Json& schema) {
  const std::string* type = json::text_member(schema, "type");
  return type != nullptr && *type == "object";
}

bool responses_family(SchemaTarget target) {
  return target == SchemaTarget::ChatCompletions || target == SchemaTarget::Responses;
}

// Measures `schema` and charges the measure.
std::expected<void, GatewayError> charge_schema(RequestSchemaBudget& budget, const Json& schema) {
  auto measure = measure_schema(schema);
  if (!measure) return std::unexpected(std::move(measure.error()));
  return charge_measured_schema(budget, *measure);
}

// Declared ahead because the functions call each other: a list handles its elements, and a
// namespace element holds another list.
std::expected<void, GatewayError> normalize_tool_list(Json& tools, SchemaTarget target, RequestSchemaBudget& budget);

// The `tools` member of a Responses item or namespace, treated as a tool list of its own.
std::expected<void, GatewayError> normalize_nested_tools(Json& holder, SchemaTarget target,
                                                         RequestSchemaBudget& budget) {
  const auto tools = holder.find("tools");
  if (tools == holder.end()) return {};
  return normalize_tool_list(*tools, target, budget);
}

// Finds where the target keeps a tool's schema and passes that object on. Elements that match none
// of the known shapes are left as they are and count as success.
std::expected<void, GatewayError> normalize_tool_element(Json& tool, SchemaTarget target,
                                                         RequestSchemaBudget& budget) {
  if (!tool.is_object()) return {};
  const std::string* type = json::text_member(tool, "type");
  if (target == SchemaTarget::Responses && type != nullptr && *type == "namespace") {
    return normalize_nested_tools(tool, target, budget);
  }
  if (target == SchemaTarget::AnthropicMessages) return normalize_tool_schema(tool, target, "input_schema", budget);
  if (target == SchemaTarget::Gemini) {
    const auto declarations = tool.find("functionDeclarations");
    if (declarations == tool.end() || !declarations->is_array()) return {};
    for (Json& declaration : *declarations) {
      if (!declaration.is_object()) continue;
      if (auto done = normalize_tool_schema(declaration, target, "parameters", budget); !done) return done;
      // Removed only after the call, which reads "strict" to learn what was asked and may write it
      // back.
      declaration.erase("strict");
    }
    return {};
  }
  // The nested form is tried before the flat one, as both may carry "type": "function" and differ
  // only in where "parameters" sits.
  if (const auto function = tool.find("function"); function != tool.end() && function->is_object()) {
    return normalize_tool_schema(*function, target, "parameters", budget);
  }
  if (type != nullptr && (*type == "function" || *type == "tool_search")) {
    return normalize_tool_schema(tool, target, "parameters", budget);
  }
  return {};
}

std::expected<void, GatewayError> normalize_tool_list(Json& tools, SchemaTarget target, RequestSchemaBudget& budget) {
  if (!tools.is_array()) return {};
  for (Json& tool : tools) {
    // The first error ends the walk; tools handled before it stay rewritten.
    if (auto done = normalize_tool_element(tool, target, budget); !done) return done;
  }
  return {};
}

// An MCP-style tool as a function tool carrying its (already normalised) input schema.
Json mcp_function_tool(const Json& tool, const Json& input_schema) {
  Json function = Json::object();
  const auto name = tool.find("name");
  function["name"] = name != tool.end() ? *name : Json(nullptr);
  function["parameters"] = input_schema;
  if (const auto description = tool.find("description"); description != tool.end()) {
    function["description"] = *description;
  } else if (const auto title = tool.find("title"); title != tool.end()) {
    function["description"] = *title;
  }
  Json converted = Json{{"type", "function"}, {"function", std::move(function)}};
  if (const auto cache = tool.find("cache_control"); cache != tool.end()) converted["cache_control"] = *cache;
  return converted;
}

}  // namespace

bool env_switch_enabled(std::string_view name) { return platform::env_flag(name); }

// On success `schema` holds the result. When a charge is refused it holds what the caller passed
// in. A null budget means that nothing is charged.
std::expected<NormalizeOutcome, GatewayError> normalize_schema_cached(const SchemaNormalizeOptions& given,
                                                                      Json& schema, RequestSchemaBudget* budget,
                                                                      SchemaMemo& memo) {
  if (env_switch_enabled(kNoSchemaNormalizationEnv)) return NormalizeOutcome{.skipped = true};
  SchemaNormalizeOptions options = given;
  // Done before the memo is asked, so results are stored and found under the options really used.
  if (env_switch_enabled(kNoStrictEnv)) options.strict = false;

  std::optional<SchemaMemoKey> key;
  std::shared_ptr<const SchemaMemoEntry> entry;
  // With the cache switched off `key` stays empty, which also skips the insert at the end.
  if (!env_switch_enabled(kNoSchemaCacheEnv)) {
    // The slot used last is compared directly; the schema is hashed only when that fails. A schema
    // beyond the hashing limits gets no key and is normalised every time.
    entry = memo_lookup_recent(memo, options, schema);
    if (!entry) {
      key = memo_key(memo, options, schema);
      if (key) entry = memo_lookup(memo, *key, options, schema);
    }
  }
  if (entry) {
    // The schema already equals the stored result, so there is nothing to rewrite.
    if (entry->unchanged) return entry->outcome;
    if (budget != nullptr) {
      // Charged before the rewrite, so a refusal leaves the schema untouched.
      if (auto charged = charge_measured_schema(*budget, entry->measure); !charged) {
        return std::unexpected(std::move(charged.error()));
      }
    }
    // The input equals the entry's own input, so most of it already matches the result: rewrite it in place.
    json::assign_reusing(schema, entry->schema);
    return entry->outcome;
  }

  if (budget != nullptr) {
    if (auto charged = charge_schema_normalization(*budget, schema); !charged) {
      return std::unexpected(std::move(charged.error()));
    }
  }

  // The original is kept aside for the comparison below, for the memo and for putting back if the
  // result cannot be charged.
  Json input = std::move(schema);
  schema = nullptr;
  std::optional<Json> normalized = normalize_schema_document(input, options);
  // A result that does not compile as a validator is handled like a failed normalisation.
  if (normalized && !compile_schema_validator(*normalized)) normalized.reset();
  NormalizeOutcome outcome;
  Json result;
  if (normalized) {
    result = std::move(*normalized);
    outcome.changed = !memo_schemas_equal(result, input);
    outcome.strict = options.strict;
  } else {
    result = permissive_object_schema();
    outcome.changed = !memo_schemas_equal(result, input);
    outcome.fell_back = true;
  }

  if (budget != nullptr) {
    auto charged = charge_schema_normalization(*budget, result);
    if (charged) charged = charge_schema(*budget, result);
    if (!charged) {
      // Puts the original back, as `schema` has been null since the move above. Nothing has been
      // stored in the memo yet.
      schema = std::move(input);
      return std::unexpected(std::move(charged.error()));
    }
  }

  // Must come before `result` is moved out, since the memo copies it. Fallbacks are stored too, so
  // a schema that failed once is not tried again while its slot lasts.
  if (key) memo_insert(memo, *key, options, std::move(input), result, outcome);
  schema = std::move(result);
  return outcome;
}

// Charges the schema as received, normalises it, then settles the tool's "strict" member. A tool
// without the schema member is left alone, "strict" included.
std::expected<void, GatewayError> normalize_tool_schema(Json& tool, SchemaTarget target,
                                                        std::string_view schema_member, RequestSchemaBudget& budget) {
  const Json* strict_member = json::object_member(tool, "strict");
  // Only a boolean true counts as asking for strict; a string or number does not.
  const bool asked_strict = strict_member != nullptr && strict_member->is_boolean() && strict_member->get<bool>();
  const auto found = tool.find(std::string(schema_member));
  if (found == tool.end()) return {};
  Json& schema = *found;
  if (auto charged = charge_schema(budget, schema); !charged) return charged;

  auto outcome = normalize_schema_cached(schema_normalize_options(target, asked_strict), schema, &budget);
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  const bool guarded = asked_strict || target == SchemaTarget::AnthropicMessages || target == SchemaTarget::Gemini;
  // Normalisation can succeed and still give something other than an object, such as an array. In
  // these cases the permissive schema takes its place and strict is given up.
  if (!outcome->skipped && guarded && !type_is_object(schema)) {
    Json permissive = permissive_object_schema();
    if (auto charged = charge_schema(budget, permissive); !charged) return charged;
    schema = std::move(permissive);
    outcome->fell_back = true;
    outcome->strict = false;
  }

  // Reports the strictness reached, not the one asked for: a strict tool that fell back above gets
  // "strict": false. A tool that neither asked nor fell back keeps its member as it was.
  if (asked_strict || (outcome->fell_back && responses_family(target))) tool["strict"] = outcome->strict;
  return {};
}

std::expected<void, GatewayError> normalize_request_tool_schemas(Json& body, SchemaTarget target,
                                                                 RequestSchemaBudget& budget) {
  if (!body.is_object()) return {};
  if (target == SchemaTarget::Responses) {
    // Tools found by an earlier search come back inside input items, so those lists are handled as
    // well as the request's own.
    if (const auto input = body.find("input"); input != body.end() && input->is_array()) {
      for (Json& item : *input) {
        const std::string* type = json::text_member(item, "type");
        if (type == nullptr || *type != "tool_search_output") continue;
        if (auto done = normalize_nested_tools(item, target, budget); !done) return done;
      }
    }
  }
  return normalize_nested_tools(body, target, budget);
}

namespace {

// The conversion on the caller's copy, its schemas already charged.
std::expected<Json, GatewayError> convert_mcp_tools_in(Json copy, RequestSchemaBudget& budget) {
  if (!copy.is_object()) return copy;
  const auto tools = copy.find(std::string_view("tools"));
  if (tools == copy.end() || !tools->is_array()) return copy;
  for (Json& tool : *tools) {
    if (!tool.is_object()) continue;
    const auto input_schema = tool.find("inputSchema");
    if (input_schema == tool.end()) continue;
    Json& schema = *input_schema;
    auto outcome = normalize_schema_cached(schema_normalize_options(SchemaTarget::Neutral, false), schema, &budget);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (!outcome->skipped && !type_is_object(schema)) {
      Json permissive = permissive_object_schema();
      if (auto charged = charge_schema(budget, permissive); !charged) return std::unexpected(charged.error());
      schema = std::move(permissive);
    }
    if (auto charged = charge_schema(budget, schema); !charged) return std::unexpected(charged.error());
    // `schema` refers into `tool`. The new tool is built in full from copies before the assignment
    // replaces the old one.
    tool = mcp_function_tool(tool, schema);
  }
  return copy;
}

}  // namespace

// Charged before the copy is made, so a request over its budget is refused without being
// duplicated.
std::expected<Json, GatewayError> convert_mcp_tools(const Json& request, RequestSchemaBudget& budget) {
  if (auto charged = charge_request_schemas(budget, request); !charged) return std::unexpected(charged.error());
  return convert_mcp_tools_in(request, budget);
}

// Saves the copy. The request is still whole if the first charge fails, but is gone after a later
// error.
std::expected<Json, GatewayError> convert_mcp_tools(Json&& request, RequestSchemaBudget& budget) {
  if (auto charged = charge_request_schemas(budget, request); !charged) return std::unexpected(charged.error());
  return convert_mcp_tools_in(std::move(request), budget);
}

// Normalises twice. The neutral pass settles what the schema is, a non-object is then wrapped, and
// the pass for the target sees the wrapper as well, so its rules also apply to the outer object.
std::expected<ResponseSchemaNormalization, GatewayError> normalize_response_schema(SchemaTarget target,
                                                                                   const Json& schema, bool strict,
                                                                                   RequestSchemaBudget* budget) {
  if (budget != nullptr) {
    if (auto charged = charge_schema(*budget, schema); !charged) return std::unexpected(charged.error());
  }
  ResponseSchemaNormalization result;
  result.schema = schema;
  auto neutral =
      normalize_schema_cached(schema_normalize_options(SchemaTarget::Neutral, false), result.schema, budget);
  if (!neutral) return std::unexpected(std::move(neutral.error()));

  if (!type_is_object(result.schema)) {
    // An array schema S becomes an object with one required property, "response", holding S.
    // `wrapped` records that the answer will sit one level deeper.
    Json wrapper = Json{{"type", "object"},
                        {"properties", Json{{"response", std::move(result.schema)}}},
                        {"required", Json::array({"response"})}};
    if (budget != nullptr) {
      if (auto charged = charge_schema(*budget, wrapper); !charged) return std::unexpected(charged.error());
    }
    result.schema = std::move(wrapper);
    result.wrapped = true;
  }

  auto targeted = normalize_schema_cached(schema_normalize_options(target, strict), result.schema, budget);
  if (!targeted) return std::unexpected(std::move(targeted.error()));
  // A change or fallback in either pass counts. Strictness comes from the second pass alone,
  // because the neutral one is never asked to be strict.
  result.changed = neutral->changed || targeted->changed || result.wrapped;
  result.fell_back = neutral->fell_back || targeted->fell_back;
  result.strict = targeted->strict;
  result.skipped = targeted->skipped;
  return result;
}

}  // namespace corvane::schema
