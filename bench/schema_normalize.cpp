// A memo hit on a 20-property tool schema that strict mode changes, beside a miss (the full walk, check and
// compile) and the yardstick: one compact write of the same schema.
#include <benchmark/benchmark.h>

#include <string>

#include "json/write.hpp"
#include "platform/env.hpp"
#include "schema/normalize.hpp"

namespace {

using Json = nlohmann::json;
namespace schema = corvane::schema;

const Json& tool_schema() {
  static const Json value = [] {
    Json properties = Json::object();
    const char* kinds[] = {"string", "integer", "number", "boolean"};
    for (int i = 0; i < 20; ++i) {
      Json property{{"type", kinds[i % 4]}, {"description", "Property number " + std::to_string(i) + " of the tool"}};
      if (i % 5 == 0) property = Json{{"type", "array"}, {"items", property}, {"maxItems", 8}};
      properties["field_" + std::to_string(i)] = std::move(property);
    }
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"field_0"})}};
  }();
  return value;
}

const schema::SchemaNormalizeOptions kStrictChat = schema::schema_normalize_options(
    schema::SchemaTarget::ChatCompletions, true);

void BM_CompactWriteYardstick(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = corvane::json::to_json_string(tool_schema());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CompactWriteYardstick);

void BM_MemoHitChangedSchema(benchmark::State& state) {
  corvane::platform::env_unset(schema::kNoSchemaCacheEnv);
  schema::SchemaMemo memo;
  Json warm = tool_schema();
  if (!schema::normalize_schema_cached(kStrictChat, warm, nullptr, memo) || warm == tool_schema()) {
    state.SkipWithError("the schema should normalise to something else");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Json value = tool_schema();
    state.ResumeTiming();
    auto outcome = schema::normalize_schema_cached(kStrictChat, value, nullptr, memo);
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(value);
  }
  if (memo.hits() < static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a lookup missed");
}
BENCHMARK(BM_MemoHitChangedSchema);

void BM_MemoMiss(benchmark::State& state) {
  corvane::platform::env_set(schema::kNoSchemaCacheEnv, "1");
  for (auto _ : state) {
    state.PauseTiming();
    Json value = tool_schema();
    state.ResumeTiming();
    auto outcome = schema::normalize_schema_cached(kStrictChat, value);
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(value);
  }
  corvane::platform::env_unset(schema::kNoSchemaCacheEnv);
}
BENCHMARK(BM_MemoMiss);

}  // namespace

BENCHMARK_MAIN();
