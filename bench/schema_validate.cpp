// Compiling and checking a typical tool-arguments schema: 20 properties, nested objects, enums and patterns.
#include <benchmark/benchmark.h>

#include "schema/validator.hpp"

namespace {

using nlohmann::json;

// The schema is parsed on the first call and kept in a function-local static, so later calls only
// hand out a reference to the same object. The compiled validators and tool_arguments() both
// depend on its contents: the top level, owner and the filters items refuse unknown properties, so
// a property used in the arguments has to be declared here first.
const json& tool_schema() {
  static const json schema = json::parse(R"({
    "type": "object",
    "additionalProperties": false,
    "required": ["query", "mode", "limit", "filters", "owner"],
    "properties": {
      "query": {"type": "string", "minLength": 1, "maxLength": 500},
      "mode": {"enum": ["fast", "balanced", "thorough"]},
      "limit": {"type": "integer", "minimum": 1, "maximum": 100},
      "offset": {"type": "integer", "minimum": 0},
      "language": {"type": "string", "pattern": "^[a-z]{2}(-[A-Z]{2})?$"},
      "region": {"type": "string", "enum": ["eu", "us", "apac"]},
      "safe": {"type": "boolean"},
      "score": {"type": "number", "exclusiveMinimum": 0, "maximum": 1},
      "tags": {"type": "array", "items": {"type": "string", "pattern": "^[a-z0-9_-]+$"}, "uniqueItems": true, "maxItems": 10},
      "since": {"type": "string", "format": "date"},
      "until": {"type": "string", "format": "date-time"},
      "id": {"type": "string", "format": "uuid"},
      "callback": {"type": "string", "format": "uri"},
      "priority": {"type": "integer", "enum": [1, 2, 3, 4, 5]},
      "notes": {"type": ["string", "null"]},
      "ratio": {"type": "number", "multipleOf": 0.25},
      "flags": {"type": "object", "additionalProperties": {"type": "boolean"}},
      "owner": {
        "type": "object",
        "required": ["name", "email"],
        "properties": {
          "name": {"type": "string"},
          "email": {"type": "string", "format": "email"},
          "role": {"enum": ["admin", "member", "guest"]}
        },
        "additionalProperties": false
      },
      "filters": {
        "type": "array",
        "minItems": 1,
        "items": {
          "type": "object",
          "required": ["field", "op", "value"],
          "properties": {
            "field": {"type": "string", "pattern": "^[a-z_][a-z0-9_]*$"},
            "op": {"enum": ["eq", "ne", "lt", "gt", "in"]},
            "value": {"type": ["string", "number", "boolean", "array"]}
          },
          "additionalProperties": false
        }
      },
      "page": {"type": "object", "properties": {"size": {"type": "integer"}, "cursor": {"type": "string"}}}
    }
  })");
  return schema;
}

// Arguments that are meant to satisfy each constraint of tool_schema(), so a change to one usually
// needs a change to the other. For example, ratio 0.75 is 3 times the multipleOf of 0.25, score
// 0.5 lies above the exclusive 0 and below 1, and "en-GB" fits two lowercase letters, a hyphen and
// two capitals.
const json& tool_arguments() {
  static const json args = json::parse(R"({
    "query": "weather in lisbon next week", "mode": "balanced", "limit": 20, "offset": 0, "language": "en-GB",
    "region": "eu", "safe": true, "score": 0.5, "tags": ["travel", "weather", "pt"], "since": "2024-05-01",
    "until": "2024-05-08T12:00:00Z", "id": "2eb8aa08-aa98-11ea-b4aa-73b441d16380",
    "callback": "https://example.com/hook?x=1", "priority": 3, "notes": null, "ratio": 0.75,
    "flags": {"cache": true, "debug": false},
    "owner": {"name": "Ana", "email": "ana@example.com", "role": "member"},
    "filters": [{"field": "city", "op": "eq", "value": "Lisbon"}, {"field": "days", "op": "lt", "value": 8}],
    "page": {"size": 20, "cursor": "abc"}
  })");
  return args;
}

// The validator is a local of the loop body, so each iteration times its destruction along with
// its compilation.
void BM_CompileToolSchema(benchmark::State& state) {
  for (auto _ : state) {
    auto v = corvane::schema::compile_schema_validator(tool_schema());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CompileToolSchema);

void BM_IsValidToolArguments(benchmark::State& state) {
  // Compiled once ahead of the loop, which keeps compilation out of the figure for a single check.
  auto v = corvane::schema::compile_schema_validator(tool_schema());
  // The test for a failed compile comes first because the second operand dereferences v. Checking
  // the arguments once up front keeps the loop from timing a rejection under the name of a
  // successful validation.
  if (!v || !v->is_valid(tool_arguments())) {
    state.SkipWithError("schema or arguments rejected");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(v->is_valid(tool_arguments()));
  state.SetItemsProcessed(state.iterations());  // items per second = validations per second
}
BENCHMARK(BM_IsValidToolArguments);

void BM_ValidateToolArgumentsWithViolations(benchmark::State& state) {
  auto v = corvane::schema::compile_schema_validator(tool_schema());
  if (!v) {
    state.SkipWithError("schema rejected");
    return;
  }
  // A copy, since the shared arguments are const and the benchmark above needs them to stay valid.
  json args = tool_arguments();
  // "slow" is not among fast, balanced and thorough, and "nope" below has no @ for the email
  // format: one fault at the top level and one inside a nested object, with the rest left as it
  // was.
  args["mode"] = "slow";
  args["owner"]["email"] = "nope";
  for (auto _ : state) benchmark::DoNotOptimize(v->validate(args, 8));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateToolArgumentsWithViolations);

}  // namespace

BENCHMARK_MAIN();
