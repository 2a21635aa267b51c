// Converting parts of a read Responses request, each beside the yardstick of parsing and compactly writing the
// same bytes in the same run; each conversion should keep at least 50% of its yardstick's throughput:
// - the input items of a request of about 100 KB (messages with text and image parts, reasoning, function and
//   custom calls with their outputs, a hosted-tool item) into chat messages;
// - 64 function tools and two namespaces of 8 tools into chat function tools, and the same declared again in an
//   additional_tools item, unchanged or renamed.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "proxy/wire/responses/input.hpp"
#include "proxy/wire/responses/tools.hpp"
#include "responses_request.hpp"
#include "yardstick.hpp"

namespace {

using namespace corvane;

std::string request_text() {
  return fmt::format(R"({{"model":"openai/gpt-6-sol","instructions":"{}","input":[{}]}})", bench::kResponsesProse,
                     bench::responses_input_items(100 * 1024));
}

const std::string& request_bytes() {
  static const std::string text = request_text();
  return text;
}

void BM_Input_ParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, request_bytes(), json::REQUEST_JSON_BUDGET);
}

void BM_Input_ToMessages(benchmark::State& state) {
  const std::string& text = request_bytes();
  auto request = json::json_from_str_bounded(text, json::REQUEST_JSON_BUDGET);
  if (!request) {
    state.SkipWithError("request does not parse");
    return;
  }
  for (auto _ : state) {
    auto messages = proxy::wire::responses::responses_input_to_messages(*request);
    if (!messages) {
      state.SkipWithError(messages.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

std::string tools_text() {
  const std::string parameters = bench::kToolParameters;
  std::string tools = bench::responses_function_tools(64);
  for (const char* ns : {"files", "shell"}) {
    std::string inner;
    for (int i = 0; i < 8; ++i) {
      if (!inner.empty()) inner += ',';
      inner += fmt::format(R"({{"type":"function","name":"op_{0}","description":"Operation {0}.","parameters":{1}}})",
                           i, parameters);
    }
    tools += fmt::format(R"(,{{"type":"namespace","name":"{}","description":"Grouped tools","tools":[{}]}})", ns, inner);
  }
  return fmt::format(R"({{"tools":[{}]}})", tools);
}

const std::string& tools_bytes() {
  static const std::string text = tools_text();
  return text;
}

void BM_Tools_ParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, tools_bytes(), json::REQUEST_JSON_BUDGET);
}

// The same tools declared again in an additional_tools item, unchanged (a session moved between models) or under
// other names (a second set): each tool of the item is compared with the declared ones.
std::string additional_text(bool renamed) {
  const std::string declared = tools_text();
  const std::string list = declared.substr(10, declared.size() - 12);
  std::string again = list;
  if (renamed) {
    for (std::size_t at = again.find("\"name\":\""); at != std::string::npos; at = again.find("\"name\":\"", at + 9)) {
      again.insert(at + 8, "x_");
    }
  }
  return fmt::format(R"({{"tools":[{}],"input":[{{"type":"additional_tools","role":"developer","tools":[{}]}}]}})", list,
                     again);
}

const std::string& redeclared_bytes() {
  static const std::string text = additional_text(false);
  return text;
}

const std::string& renamed_bytes() {
  static const std::string text = additional_text(true);
  return text;
}

void tools_to_canonical(benchmark::State& state, const std::string& text, std::size_t expected) {
  auto request = json::json_from_str_bounded(text, json::REQUEST_JSON_BUDGET);
  if (!request) {
    state.SkipWithError("tools do not parse");
    return;
  }
  for (auto _ : state) {
    nlohmann::json members = nlohmann::json::object();
    auto done = proxy::wire::responses::responses_tools_to_canonical(*request, members);
    if (!done || members["tools"].size() != expected) {
      state.SkipWithError(done ? "unexpected tool count" : done.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Tools_ToCanonical(benchmark::State& state) { tools_to_canonical(state, tools_bytes(), 80); }
void BM_Tools_Redeclared_ParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, redeclared_bytes(), json::REQUEST_JSON_BUDGET);
}
void BM_Tools_Redeclared_ToCanonical(benchmark::State& state) { tools_to_canonical(state, redeclared_bytes(), 80); }
void BM_Tools_Renamed_ParseWrite(benchmark::State& state) {
  bench::parse_write_yardstick(state, renamed_bytes(), json::REQUEST_JSON_BUDGET);
}
void BM_Tools_Renamed_ToCanonical(benchmark::State& state) { tools_to_canonical(state, renamed_bytes(), 160); }

BENCHMARK(BM_Input_ParseWrite);
BENCHMARK(BM_Input_ToMessages);
BENCHMARK(BM_Tools_ParseWrite);
BENCHMARK(BM_Tools_ToCanonical);
BENCHMARK(BM_Tools_Redeclared_ParseWrite);
BENCHMARK(BM_Tools_Redeclared_ToCanonical);
BENCHMARK(BM_Tools_Renamed_ParseWrite);
BENCHMARK(BM_Tools_Renamed_ToCanonical);

}  // namespace

BENCHMARK_MAIN();
