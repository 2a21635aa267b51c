// A memo hit on a 20-property tool schema that strict mode changes, beside a miss (the full walk, check and
// compile) and the yardstick: one compact write of the same schema.
//
// Each iteration gets fresh copies of the schema while the timer is paused, and that same paused stretch frees the
// previous iteration's results, so only the calls themselves are timed. Pausing still costs clock reads inside the
// timed stretch (a system call on some virtual machines); BM_PausedTimerOverhead measures exactly that, in the same
// run. The hit runs a batch of calls per pause, which leaves that cost a small share of its figure: its `per_call`
// column is the time of one hit, to be set beside the yardstick's.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

// The time of one call, as a column beside the others.
void per_call(benchmark::State& state, std::size_t calls_per_iteration) {
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(calls_per_iteration),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_CompactWriteYardstick(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = corvane::json::to_json_string(tool_schema());
    benchmark::DoNotOptimize(out);
  }
  per_call(state, 1);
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
  constexpr std::size_t kHitsPerPause = 32;
  std::vector<Json> values(kHitsPerPause);
  for (auto _ : state) {
    state.PauseTiming();
    for (Json& value : values) value = tool_schema();
    state.ResumeTiming();
    for (Json& value : values) {
      auto outcome = schema::normalize_schema_cached(kStrictChat, value, nullptr, memo);
      benchmark::DoNotOptimize(outcome);
      benchmark::DoNotOptimize(value);
    }
  }
  per_call(state, kHitsPerPause);
  if (memo.hits() < static_cast<std::uint64_t>(state.iterations()) * kHitsPerPause) {
    state.SkipWithError("a lookup missed");
  }
  for (const Json& value : values) {
    if (!schema::memo_schemas_equal(value, warm)) state.SkipWithError("a hit gave another schema");
  }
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
  per_call(state, 1);
  corvane::platform::env_unset(schema::kNoSchemaCacheEnv);
}
BENCHMARK(BM_MemoMiss);

}  // namespace

BENCHMARK_MAIN();
