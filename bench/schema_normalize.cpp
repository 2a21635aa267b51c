// A memo hit on a 20-property tool schema that strict mode changes, beside a miss (the full walk, check and
// compile) and the yardstick: one compact write of the same schema.
//
// Each iteration gets a fresh copy of the schema while the timer is paused, and that same paused stretch frees the
// previous iteration's result, so only the call itself is timed. Pausing still costs a clock read inside the timed
// stretch (a system call on some virtual machines); BM_PausedTimerOverhead measures exactly that, in the same run,
// to be subtracted from the two call figures.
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

// The same loop as the two below without the call: what pausing itself leaves in the timed stretch.
void BM_PausedTimerOverhead(benchmark::State& state) {
  Json value;
  for (auto _ : state) {
    state.PauseTiming();
    value = tool_schema();
    state.ResumeTiming();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_PausedTimerOverhead);

void BM_MemoHitChangedSchema(benchmark::State& state) {
  corvane::platform::env_unset(schema::kNoSchemaCacheEnv);
  schema::SchemaMemo memo;
  Json warm = tool_schema();
  if (!schema::normalize_schema_cached(kStrictChat, warm, nullptr, memo) || warm == tool_schema()) {
    state.SkipWithError("the schema should normalise to something else");
    return;
  }
  Json value;
  for (auto _ : state) {
    state.PauseTiming();
    value = tool_schema();
    state.ResumeTiming();
    auto outcome = schema::normalize_schema_cached(kStrictChat, value, nullptr, memo);
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(value);
  }
  if (memo.hits() < static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a lookup missed");
  if (!schema::memo_schemas_equal(value, warm)) state.SkipWithError("a hit gave another schema");
}
BENCHMARK(BM_MemoHitChangedSchema);

void BM_MemoMiss(benchmark::State& state) {
  corvane::platform::env_set(schema::kNoSchemaCacheEnv, "1");
  Json value;
  for (auto _ : state) {
    state.PauseTiming();
    value = tool_schema();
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
