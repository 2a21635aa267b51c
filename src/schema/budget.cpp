#include "schema/budget.hpp"

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "json/pointer.hpp"
#include "model/usage.hpp"

namespace corvane::schema {
namespace {

using Json = nlohmann::json;
using model::add_saturating;

constexpr std::uint64_t kMeasureMaxNodes = 524288;
constexpr std::uint64_t kMeasureMaxBytes = 67108864;
constexpr std::uint64_t kStringEstimate = 96;
constexpr std::uint64_t kObjectEstimate = 640;
constexpr std::uint64_t kMemberEstimate = 32;
constexpr std::uint64_t kScalarEstimate = 64;
constexpr std::uint64_t kValidatorOverhead = 128;

std::unexpected<gateway::GatewayError> exceeded() { return std::unexpected(schema_budget_error()); }

// Adds `amount` to `counter` only when the sum neither overflows nor passes `limit`.
bool charge_counter(std::uint64_t& counter, std::uint64_t amount, std::uint64_t limit) {
  if (amount > std::numeric_limits<std::uint64_t>::max() - counter) return false;
  const std::uint64_t sum = counter + amount;
  if (sum > limit) return false;
  counter = sum;
  return true;
}

constexpr std::array<std::string_view, 4> kToolSchemaPointers = {"/inputSchema", "/input_schema", "/parameters",
                                                                 "/function/parameters"};
constexpr std::array<std::string_view, 7> kBodySchemaPointers = {
    "/response_format/json_schema/schema",  "/text/format/schema",  "/output_config/format/schema",
    "/generationConfig/responseSchema",     "/generationConfig/responseJsonSchema",
    "/responseSchema",                      "/response_json_schema",
};

// The location walk keeps its own stack, so tools nested in tools, or Responses items nested in items, cannot
// exhaust the call stack. Work is taken in the order a recursive walk would visit it.
enum class Work : std::uint8_t { Schema, Tool, Body };

class LocationWalk {
 public:
  explicit LocationWalk(RequestSchemaBudget& budget) : budget_(budget) {}

  SchemaBudgetResult run(Work kind, const Json& value) {
    stack_.push_back({kind, &value});
    while (!stack_.empty()) {
      const auto [work, node] = stack_.back();
      stack_.pop_back();
      pending_.clear();
      switch (work) {
        case Work::Schema:
          if (auto charged = measure_and_charge_schema(budget_, *node); !charged) return charged;
          break;
        case Work::Tool: expand_tool(*node); break;
        case Work::Body: expand_body(*node); break;
      }
      stack_.insert(stack_.end(), pending_.rbegin(), pending_.rend());
    }
    return {};
  }

 private:
  struct Item {
    Work work;
    const Json* value;
  };

  void later(Work work, const Json* value) {
    if (value != nullptr) pending_.push_back({work, value});
  }

  void expand_tool(const Json& tool) {
    if (!tool.is_object()) return;
    for (const std::string_view pointer : kToolSchemaPointers) {
      later(Work::Schema, json::evaluate_json_pointer(tool, pointer));
    }
    if (const Json* declarations = json::object_member(tool, "functionDeclarations");
        declarations != nullptr && declarations->is_array()) {
      for (const Json& declaration : *declarations) later(Work::Schema, json::object_member(declaration, "parameters"));
    }
    if (const Json* nested = json::object_member(tool, "tools"); nested != nullptr && nested->is_array()) {
      for (const Json& inner : *nested) later(Work::Tool, &inner);
    }
  }

  void expand_body(const Json& body) {
    if (!body.is_object()) return;
    if (const Json* tools = json::object_member(body, "tools"); tools != nullptr && tools->is_array()) {
      for (const Json& tool : *tools) later(Work::Tool, &tool);
    }
    if (const Json* messages = json::object_member(body, "messages"); messages != nullptr && messages->is_array()) {
      for (const Json& message : *messages) later(Work::Body, json::object_member(message, "x-responses-item"));
    }
    for (const std::string_view pointer : kBodySchemaPointers) {
      later(Work::Schema, json::evaluate_json_pointer(body, pointer));
    }
  }

  RequestSchemaBudget& budget_;
  std::vector<Item> stack_;
  std::vector<Item> pending_;
};

}  // namespace

gateway::GatewayError schema_budget_error() {
  return gateway::GatewayError::provider_error(400, "request schema budget exceeded");
}

std::expected<SchemaMeasure, gateway::GatewayError> measure_schema(const Json& value) {
  std::vector<const Json*> stack{&value};
  std::uint64_t visited = 0;
  std::uint64_t string_bytes = 0;
  std::uint64_t estimate = 0;
  const auto nodes_fit = [&](std::uint64_t children) {
    return add_saturating(add_saturating(visited, stack.size()), children) <= kMeasureMaxNodes;
  };
  while (!stack.empty()) {
    const Json& node = *stack.back();
    stack.pop_back();
    if (visited == std::numeric_limits<std::uint64_t>::max()) return exceeded();
    ++visited;
    switch (node.type()) {
      case Json::value_t::string: {
        const std::uint64_t length = node.get_ref<const std::string&>().size();
        string_bytes = add_saturating(string_bytes, length);
        estimate = add_saturating(estimate, add_saturating(kStringEstimate, length));
        break;
      }
      case Json::value_t::array:
        estimate = add_saturating(estimate, kScalarEstimate);
        if (!nodes_fit(node.size())) return exceeded();
        for (const Json& element : node) stack.push_back(&element);
        break;
      case Json::value_t::object:
        estimate = add_saturating(estimate, kObjectEstimate);
        if (!nodes_fit(node.size())) return exceeded();
        for (const auto& [name, member] : node.items()) {
          const std::uint64_t length = name.size();
          string_bytes = add_saturating(string_bytes, length);
          if (string_bytes > kMeasureMaxBytes) return exceeded();
          if (add_saturating(estimate, length) > kMeasureMaxBytes - kMemberEstimate) return exceeded();
          stack.push_back(&member);
          estimate += length + kMemberEstimate;
        }
        break;
      default: estimate = add_saturating(estimate, kScalarEstimate); break;
    }
    if (!nodes_fit(0) || string_bytes > kMeasureMaxBytes || estimate > kMeasureMaxBytes) return exceeded();
  }
  return SchemaMeasure{visited, string_bytes, estimate};
}

SchemaBudgetResult charge_measured_schema(RequestSchemaBudget& budget, const SchemaMeasure& measure) {
  if (!charge_counter(budget.schemas, 1, budget.max_schemas) ||
      !charge_counter(budget.schema_nodes, measure.nodes, budget.max_schema_nodes) ||
      !charge_counter(budget.schema_string_bytes, measure.string_bytes, budget.max_schema_string_bytes) ||
      !charge_counter(budget.schema_bytes, measure.estimated_bytes, budget.max_schema_bytes)) {
    return exceeded();
  }
  return {};
}

SchemaBudgetResult measure_and_charge_schema(RequestSchemaBudget& budget, const Json& schema) {
  auto measure = measure_schema(schema);
  if (!measure) return std::unexpected(std::move(measure.error()));
  return charge_measured_schema(budget, *measure);
}

SchemaBudgetResult charge_schema_normalization(RequestSchemaBudget& budget, const Json& schema) {
  auto measure = measure_schema(schema);
  if (!measure) return std::unexpected(std::move(measure.error()));
  if (!charge_counter(budget.normalizations, 1, budget.max_normalizations) ||
      !charge_counter(budget.normalization_nodes, measure->nodes, budget.max_normalization_nodes) ||
      !charge_counter(budget.normalization_bytes, measure->string_bytes, budget.max_normalization_bytes)) {
    return exceeded();
  }
  return {};
}

SchemaBudgetResult charge_schema_validator(RequestSchemaBudget& budget, const Json& schema) {
  if (!charge_counter(budget.validators, 1, budget.max_validators)) return exceeded();
  if (auto charged = charge_schema_normalization(budget, schema); !charged) return charged;
  return measure_and_charge_schema(budget, schema);
}

SchemaBudgetResult charge_validator_bytes(RequestSchemaBudget& budget, const Json& value) {
  auto measure = measure_schema(value);
  if (!measure) return std::unexpected(std::move(measure.error()));
  const std::uint64_t total = add_saturating(budget.validator_bytes,
                                             add_saturating(measure->estimated_bytes, kValidatorOverhead));
  if (total > budget.max_validator_bytes) return exceeded();
  budget.validator_bytes = total;
  return {};
}

SchemaBudgetResult charge_request_schemas(RequestSchemaBudget& budget, const Json& request) {
  if (!request.is_object()) return {};
  if (auto charged = charge_body_schemas(budget, request); !charged) return charged;
  for (const auto& [name, value] : request.items()) {
    if (!name.starts_with("x-")) continue;
    if ((name == "x-responses-tools" || name == "x-responses-loaded-tools") && value.is_array()) {
      for (const Json& tool : value) {
        if (auto charged = charge_tool_schemas(budget, tool); !charged) return charged;
      }
    }
    if (auto charged = charge_body_schemas(budget, value); !charged) return charged;
  }
  return {};
}

SchemaBudgetResult charge_body_schemas(RequestSchemaBudget& budget, const Json& body) {
  return LocationWalk(budget).run(Work::Body, body);
}

SchemaBudgetResult charge_tool_schemas(RequestSchemaBudget& budget, const Json& tool) {
  return LocationWalk(budget).run(Work::Tool, tool);
}

gateway::GatewayError schema_compile_error(const SchemaCompileError& error) {
  return gateway::GatewayError::provider_error(400, std::string(error.message()));
}

std::expected<SchemaValidator, gateway::GatewayError> compile_request_validator(const Json& schema) {
  auto compiled = compile_schema_validator(schema);
  if (!compiled) return std::unexpected(schema_compile_error(compiled.error()));
  return std::move(*compiled);
}

}  // namespace corvane::schema
