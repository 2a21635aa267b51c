#pragma once
// Generated Responses request pieces for the benchmarks of the Responses wire.
#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace corvane::bench {

// A paragraph of ordinary prose, already escaped for a JSON string.
inline constexpr const char* kResponsesProse =
    "Here is a longer passage of ordinary prose, the kind of text that fills a conversation: it explains, it "
    "qualifies, it lists a few things (one, two, three) and it quotes \\\"something\\\" now and then. ";

// Input items (JSON array members, no brackets) of at least `bytes`: user messages with text and image parts,
// reasoning, function and custom calls with their outputs, assistant answers and now and then a hosted-tool item.
inline std::string responses_input_items(std::size_t bytes) {
  const std::string prose = kResponsesProse;
  std::string items;
  for (int turn = 0; items.size() < bytes; ++turn) {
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
  return items;
}

// The parameters schema every generated function tool takes.
inline constexpr const char* kToolParameters =
    R"({"type":"object","properties":{"path":{"type":"string","description":"Where to look"},)"
    R"("limit":{"type":"integer","minimum":1,"maximum":100},"recursive":{"type":"boolean"}},)"
    R"("required":["path"],"additionalProperties":false})";

// `count` strict function tools named tool_0, tool_1, ... (JSON array members, no brackets).
inline std::string responses_function_tools(int count) {
  std::string tools;
  for (int i = 0; i < count; ++i) {
    if (!tools.empty()) tools += ',';
    tools += fmt::format(R"({{"type":"function","name":"tool_{0}","description":"Does thing {0} to a path.",)"
                         R"("parameters":{1},"strict":true}})",
                         i, kToolParameters);
  }
  return tools;
}

}  // namespace corvane::bench
