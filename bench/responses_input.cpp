// Converting parts of a read Responses request, each beside the yardstick of parsing and compactly writing the
// same bytes in the same run; each conversion should keep at least 50% of its yardstick's throughput:
// - the input items of a request of about 100 KB (messages with text and image parts, reasoning, function and
//   custom calls with their outputs, a hosted-tool item) into chat messages;
// - 64 function tools and two namespaces of 8 tools into chat function tools.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "proxy/wire/responses/input.hpp"
#include "proxy/wire/responses/tools.hpp"
#include "yardstick.hpp"

namespace {

using namespace corvane;

std::string request_text() {
  const std::string prose =
      "Here is a longer passage of ordinary prose, the kind of text that fills a conversation: it explains, it "
      "qualifies, it lists a few things (one, two, three) and it quotes \\\"something\\\" now and then. ";
  std::string items;
  for (int turn = 0; items.size() < 100 * 1024; ++turn) {
    if (!items.empty()) items += ',';
    items += fmt::format(
        R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"{0}{0}"}},)"
        R"({{"type":"input_image","image_url":"https://example.test/{1}.png","detail":"low"}}]}},)"
        R"({{"type":"reasoning","id":"rs_{1}","summary":[{{"type":"summary_text","text":"{0}"}}],)"
        R"("encrypted_content":"gAAAAABpZ0x1c2VydmVkLWJ5LWNvcnZhbmUtZm9yLXR1cm4tcmVwbGF5"}},)"
        R"({{"type":"function_call","call_id":"call_{1}","name":"lookup","arguments":"{{\"query\":\"turn {1}\"}}"}},)"
        R"({{"type":"custom_tool_call","call_id":"ctc_{1}","name":"shell","namespace":"tools","input":"ls -la\n"}},)"
        R"({{"type":"function_call_output","call_id":"call_{1}","output":"{0}"}},)"
        R"({{"type":"custom_tool_call_output","call_id":"ctc_{1}","output":[{{"type":"input_text","text":"total 0"}}]}},)"
        R"({{"type":"message","role":"assistant","phase":"final_answer","content":[{{"type":"output_text","text":"{0}"}}]}})",
        prose, turn);
    if (turn % 5 == 4) {
      items += fmt::format(R"(,{{"type":"web_search_call","id":"ws_{0}","status":"completed","action":)"
                           R"({{"type":"search","query":"turn {0}"}}}})",
                           turn);
    }
  }
  return fmt::format(R"({{"model":"openai/gpt-6-sol","instructions":"{}","input":[{}]}})", prose, items);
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
  const std::string parameters =
      R"({"type":"object","properties":{"path":{"type":"string","description":"Where to look"},)"
      R"("limit":{"type":"integer","minimum":1,"maximum":100},"recursive":{"type":"boolean"}},)"
      R"("required":["path"],"additionalProperties":false})";
  std::string tools;
  for (int i = 0; i < 64; ++i) {
    if (!tools.empty()) tools += ',';
    tools += fmt::format(R"({{"type":"function","name":"tool_{0}","description":"Does thing {0} to a path.",)"
                         R"("parameters":{1},"strict":true}})",
                         i, parameters);
  }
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

void BM_Tools_ToCanonical(benchmark::State& state) {
  const std::string& text = tools_bytes();
  auto request = json::json_from_str_bounded(text, json::REQUEST_JSON_BUDGET);
  if (!request) {
    state.SkipWithError("tools do not parse");
    return;
  }
  for (auto _ : state) {
    nlohmann::json members = nlohmann::json::object();
    auto done = proxy::wire::responses::responses_tools_to_canonical(*request, members);
    if (!done || members["tools"].size() != 80) {
      state.SkipWithError(done ? "unexpected tool count" : done.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_Input_ParseWrite);
BENCHMARK(BM_Input_ToMessages);
BENCHMARK(BM_Tools_ParseWrite);
BENCHMARK(BM_Tools_ToCanonical);

}  // namespace

BENCHMARK_MAIN();
