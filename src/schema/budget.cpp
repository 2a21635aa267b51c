/*
 * Finds the schemas in request bodies and tool definitions, measures each one and adds the measure
 * to the counters of a RequestSchemaBudget. LocationWalk turns a body or tool into further work
 * items until it reaches schemas; measure_schema sizes a schema, and charge_measured_schema
 * compares the size with the limits. The first refusal ends the whole walk and comes back as the
 * same 400. Counters raised before a refusal are not rolled back, so a refused budget no longer
 * matches the schemas that were accepted.
 */
#include "schema/budget.hpp"

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "model/usage.hpp"

namespace corvane::schema {
namespace {

using Json = nlohmann::json;
using model::add_saturating;

// Caps on one measured value, apart from the budget's own limits. With the default budget, a
// schema of 300000 nodes passes here and is then refused by max_schema_nodes (262144).
constexpr std::uint64_t kMeasureMaxNodes = 524288;
constexpr std::uint64_t kMeasureMaxBytes = 67108864;
constexpr std::uint64_t kStringEstimate = 96;
constexpr std::uint64_t kObjectEstimate = 640;
constexpr std::uint64_t kMemberEstimate = 32;
// Also the flat cost of an array, whose elements are charged as nodes of their own.
constexpr std::uint64_t kScalarEstimate = 64;
constexpr std::uint64_t kValidatorOverhead = 128;

std::unexpected<gateway::GatewayError> exceeded() { return std::unexpected(schema_budget_error()); }

// Adds `amount` to `counter` only when the sum neither overflows nor passes `limit`.
bool charge_counter(std::uint64_t& counter, std::uint64_t amount, std::uint64_t limit) {
  // Testing the room left first keeps the sum from wrapping round to a small value that would pass
  // the limit. With counter 1000 and limit 1024, an amount of 24 is accepted and 25 is refused,
  // leaving the counter at 1000.
  if (amount > std::numeric_limits<std::uint64_t>::max() - counter) return false;
  const std::uint64_t sum = counter + amount;
  if (sum > limit) return false;
  counter = sum;
  return true;
}

// Where a tool or a body keeps a schema: member names from the outside in, ending at the first empty one. Every
// name is looked up as an object member, so the walk parses no pointer text.
struct SchemaPath {
  // Shorter paths leave the remaining names empty, which is what ends the walk; a path of more
  // than three names needs a larger array.
  std::array<std::string_view, 3> names;
};
constexpr std::array<SchemaPath, 4> kToolSchemaPaths = {{
    {{"inputSchema"}}, {{"input_schema"}}, {{"parameters"}}, {{"function", "parameters"}},
}};
constexpr std::array<SchemaPath, 7> kBodySchemaPaths = {{
    {{"response_format", "json_schema", "schema"}},
    {{"text", "format", "schema"}},
    {{"output_config", "format", "schema"}},
    {{"generationConfig", "responseSchema"}},
    {{"generationConfig", "responseJsonSchema"}},
    {{"responseSchema"}},
    {{"response_json_schema"}},
}};

// The value `path` names inside `value`, its first `skip` names already followed.
const Json* path_member(const Json& value, const SchemaPath& path, std::size_t skip = 0) {
  const Json* node = &value;
  // For text/format/schema with `skip` 1, `value` is already the "text" member and only "format"
  // and "schema" are followed. For a path of one name the loop does not run and `value` itself is
  // the answer.
  for (std::size_t i = skip; i < path.names.size() && !path.names[i].empty(); ++i) {
    node = json::object_member(*node, path.names[i]);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// The location walk keeps its own stack, so tools nested in tools, or Responses items nested in items, cannot
// exhaust the call stack. Work is taken in the order a recursive walk would visit it. One walk serves every
// part of a request, so its stacks keep their storage from one part to the next.
enum class Work : std::uint8_t { Schema, Tool, Body };

class LocationWalk {
 public:
  // With `record`, the measure of every schema charged is also kept there, in charge order.
  explicit LocationWalk(RequestSchemaBudget& budget, std::vector<SchemaMeasure>* record = nullptr)
      : budget_(budget), record_(record) {}

  SchemaBudgetResult run(Work kind, const Json& value) {
    // The root is taken at once: a value without schema locations then costs no stack at all.
    stack_.clear();
    if (auto done = take(kind, value); !done) return done;
    // Reversed, because the stack is taken from the back: items found as A, B, C are pushed C, B,
    // A, so A comes off first and whatever A expands to is handled before B. Charge order, and so
    // the order of the record, depends on this.
    stack_.insert(stack_.end(), pending_.rbegin(), pending_.rend());
    while (!stack_.empty()) {
      // Copied out of the stack, since pop_back destroys the item. The node pointer leads into the
      // caller's JSON, which must stay unchanged until the walk ends.
      const auto [work, node] = stack_.back();
      stack_.pop_back();
      if (auto done = take(work, *node); !done) return done;
      stack_.insert(stack_.end(), pending_.rbegin(), pending_.rend());
    }
    return {};
  }

 private:
  struct Item {
    Work work;
    const Json* value;
  };

  SchemaBudgetResult take(Work work, const Json& node) {
    // Cleared for schemas too: they add no items, and leftovers from the previous step would
    // otherwise be pushed and charged again.
    pending_.clear();
    switch (work) {
      case Work::Schema: return charge(node);
      case Work::Tool: expand_tool(node); break;
      case Work::Body: expand_body(node); break;
    }
    return {};
  }

  SchemaBudgetResult charge(const Json& schema) {
    auto measure = measure_schema(schema);
    if (!measure) return std::unexpected(std::move(measure.error()));
    if (auto charged = charge_measured_schema(budget_, *measure); !charged) return charged;
    // Recorded only once the charge is accepted, so replaying the record repeats exactly the
    // charges that were made.
    if (record_ != nullptr) record_->push_back(*measure);
    return {};
  }

  void later(Work work, const Json* value) {
    if (value != nullptr) pending_.push_back({work, value});
  }

  void expand_tool(const Json& tool) {
    if (!tool.is_object()) return;
    // The paths are not alternatives: a tool with both "inputSchema" and "parameters" is charged
    // for two schemas.
    for (const SchemaPath& path : kToolSchemaPaths) later(Work::Schema, path_member(tool, path));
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
    // One pass over the body's names finds every member the walk starts from; most bodies have none of them.
    const Json* tools = nullptr;
    const Json* messages = nullptr;
    std::array<const Json*, kBodySchemaPaths.size()> heads{};
    for (const auto& [key, value] : body.get_ref<const Json::object_t&>()) {
      const std::string_view name = key;
      if (name == "tools") {
        tools = &value;
      } else if (name == "messages") {
        messages = &value;
      } else {
        // No break after a match, because two paths start with "generationConfig" and each needs
        // its own head.
        for (std::size_t i = 0; i < kBodySchemaPaths.size(); ++i) {
          if (name == kBodySchemaPaths[i].names[0]) heads[i] = &value;
        }
      }
    }
    // Work is queued after the scan, so tools come before messages and messages before response
    // formats, whatever order the body's names have.
    if (tools != nullptr && tools->is_array()) {
      for (const Json& tool : tools->get_ref<const Json::array_t&>()) later(Work::Tool, &tool);
    }
    if (messages != nullptr && messages->is_array()) {
      for (const Json& message : messages->get_ref<const Json::array_t&>()) {
        // The item is walked as a body of its own, so its tools, formats and nested messages count
        // as well; a message without one gives null, which later() drops.
        later(Work::Body, json::object_member(message, "x-responses-item"));
      }
    }
    for (std::size_t i = 0; i < kBodySchemaPaths.size(); ++i) {
      if (heads[i] != nullptr) later(Work::Schema, path_member(*heads[i], kBodySchemaPaths[i], 1));
    }
  }

  RequestSchemaBudget& budget_;
  std::vector<SchemaMeasure>* record_;
  std::vector<Item> stack_;
  std::vector<Item> pending_;
};

// The request's schemas, charged once each by one walk.
SchemaBudgetResult walk_request(LocationWalk& walk, const Json& request) {
  if (!request.is_object()) return {};
  if (auto charged = walk.run(Work::Body, request); !charged) return charged;
  for (const auto& [name, value] : request.get_ref<const Json::object_t&>()) {
    if (!name.starts_with("x-")) continue;
    if ((name == "x-responses-tools" || name == "x-responses-loaded-tools") && value.is_array()) {
      for (const Json& tool : value) {
        if (auto charged = walk.run(Work::Tool, tool); !charged) return charged;
      }
    }
    // A tool list handled above reaches this call too, but expand_body ignores anything that is
    // not an object, so its tools are charged once.
    if (auto charged = walk.run(Work::Body, value); !charged) return charged;
  }
  return {};
}

}  // namespace

gateway::GatewayError schema_budget_error() {
  return gateway::GatewayError::provider_error(400, "request schema budget exceeded");
}

// Sizes the value with an explicit stack of pointers. For {"type":"object"} the object adds 640 +
// 32 + 4 and the string 96 + 6, giving 2 nodes, 10 string bytes and an estimate of 778.
std::expected<SchemaMeasure, gateway::GatewayError> measure_schema(const Json& value) {
  std::vector<const Json*> stack{&value};
  std::uint64_t visited = 0;
  std::uint64_t string_bytes = 0;
  std::uint64_t estimate = 0;
  const auto nodes_fit = [&](std::uint64_t children) {
    // Counts nodes already visited, those waiting on the stack and the children about to join
    // them. An array of 524287 elements at the root just fits (1 + 0 + 524287 = 524288); one more
    // element is refused.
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
        // Checked before the children are pushed, so a huge array is refused without first growing
        // the stack to its size.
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
          // Leaves room for the member's 32 as well, so the plain addition below can neither
          // overflow nor pass the cap.
          if (add_saturating(estimate, length) > kMeasureMaxBytes - kMemberEstimate) return exceeded();
          stack.push_back(&member);
          estimate += length + kMemberEstimate;
        }
        break;
      default: estimate = add_saturating(estimate, kScalarEstimate); break;
    }
    // Strings and scalars have no check in the switch, so this is where they are held to the caps.
    if (!nodes_fit(0) || string_bytes > kMeasureMaxBytes || estimate > kMeasureMaxBytes) return exceeded();
  }
  return SchemaMeasure{visited, string_bytes, estimate};
}

SchemaBudgetResult charge_measured_schema(RequestSchemaBudget& budget, const SchemaMeasure& measure) {
  // Stops at the first counter that refuses: a schema with too many nodes still raises `schemas`
  // by one, but leaves both byte counters alone.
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
  // The byte counter takes the string bytes, not the memory estimate that charge_measured_schema
  // also charges.
  if (!charge_counter(budget.normalizations, 1, budget.max_normalizations) ||
      !charge_counter(budget.normalization_nodes, measure->nodes, budget.max_normalization_nodes) ||
      !charge_counter(budget.normalization_bytes, measure->string_bytes, budget.max_normalization_bytes)) {
    return exceeded();
  }
  return {};
}

SchemaBudgetResult charge_schema_validator(RequestSchemaBudget& budget, const Json& schema) {
  // The count comes first because it is cheap; each of the two charges after it measures the whole
  // schema. {"type":"object"} costs one validator, one normalization (2 nodes, 10 bytes) and one
  // schema (2 nodes, 10 string bytes, 778 estimated).
  if (!charge_counter(budget.validators, 1, budget.max_validators)) return exceeded();
  if (auto charged = charge_schema_normalization(budget, schema); !charged) return charged;
  return measure_and_charge_schema(budget, schema);
}

SchemaBudgetResult charge_validator_bytes(RequestSchemaBudget& budget, const Json& value) {
  auto measure = measure_schema(value);
  if (!measure) return std::unexpected(std::move(measure.error()));
  const std::uint64_t total = add_saturating(budget.validator_bytes,
                                             add_saturating(measure->estimated_bytes, kValidatorOverhead));
  // Compared before the counter is written, so a refusal leaves validator_bytes as it was.
  // {"type":"object"} adds 778 + 128 = 906.
  if (total > budget.max_validator_bytes) return exceeded();
  budget.validator_bytes = total;
  return {};
}

SchemaBudgetResult charge_request_schemas(RequestSchemaBudget& budget, const Json& request) {
  LocationWalk walk(budget);
  return walk_request(walk, request);
}

SchemaBudgetResult charge_request_schemas(RequestSchemaBudget& budget, const Json& request, std::uint32_t passes) {
  // Needed because the walk below charges one pass before the loop looks at `passes`.
  if (passes == 0) return {};
  // The first pass walks and measures; the others repeat its charges. A refused charge stops the first pass
  // early, so the record never outgrows the schema count limit.
  std::vector<SchemaMeasure> measures;
  LocationWalk walk(budget, &measures);
  if (auto charged = walk_request(walk, request); !charged) return charged;
  // Starts at 1, as the walk was pass 0. Three passes over schemas A and B charge A, B, A, B, A, B
  // and raise `schemas` by 6, with each schema measured once.
  for (std::uint32_t pass = 1; pass < passes; ++pass) {
    for (const SchemaMeasure& measure : measures) {
      if (auto charged = charge_measured_schema(budget, measure); !charged) return charged;
    }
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

// Takes no budget and charges nothing, so the caller has to charge the schema beforehand, as
// charge_schema_validator does.
std::expected<SchemaValidator, gateway::GatewayError> compile_request_validator(const Json& schema) {
  auto compiled = compile_schema_validator(schema);
  if (!compiled) return std::unexpected(schema_compile_error(compiled.error()));
  return std::move(*compiled);
}

}  // namespace corvane::schema
