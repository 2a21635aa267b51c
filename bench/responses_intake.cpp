// The whole intake of a Responses request of about 100 KB (mixed input items, 20 function tools, settings and
// controls) beside the yardstick of parsing and compactly writing the same bytes in the same run; the intake
// should keep at least 40% of the yardstick's throughput.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "proxy/wire/responses/intake.hpp"
#include "responses_request.hpp"
#include "yardstick.hpp"

namespace {

using namespace corvane;

std::string request_text() {
  return fmt::format(
      R"({{"model":"openai/gpt-6-sol","instructions":"{}","input":[{}],"tools":[{}],"tool_choice":"auto",)"
      R"("stream":true,"store":false,"include":["reasoning.encrypted_content"],"max_output_tokens":4096,)"
      R"("temperature":0.7,"reasoning":{{"effort":"medium","summary":"auto"}},"parallel_tool_calls":true,)"
      R"("service_tier":"auto","prompt_cache_key":"bench","text":{{"verbosity":"medium"}}}})",
      bench::kResponsesProse, bench::responses_input_items(100 * 1024 - 8 * 1024), bench::responses_function_tools(20));
}

const std::string& request_bytes() {
  static const std::string text = request_text();
  return text;
}

void BM_Intake_ParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, request_bytes(), json::REQUEST_JSON_BUDGET);
}

void BM_Intake_ToCanonical(benchmark::State& state) {
  const std::string& text = request_bytes();
  auto request = json::json_from_str_bounded(text, json::REQUEST_JSON_BUDGET);
  if (!request) {
    state.SkipWithError("request does not parse");
    return;
  }
  state.counters["request_bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    auto canonical = proxy::wire::responses::responses_request_to_canonical(*request);
    if (!canonical || (*canonical)["tools"].size() != 20) {
      state.SkipWithError(canonical ? "unexpected tool count" : canonical.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(canonical);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_Intake_ParseWrite);
BENCHMARK(BM_Intake_ToCanonical);

}  // namespace

int main(int argc, char** argv) {
  // Whether glibc hands the heap top back after each iteration depends on where earlier allocations landed, and
  // with this request it made the yardstick several times slower in some runs; fixed thresholds keep both
  // figures about the code.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
