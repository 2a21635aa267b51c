// A whole Responses answer of about 4 KiB (text, three calls, two reasoning blocks): building its response
// object, shaping it to the request and writing it, beside the yardstick of a bounded parse plus compact write of
// the same answer text. The body should take at most twice the yardstick's time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "json/write.hpp"
#include "proxy/wire/responses/output_controls.hpp"
#include "proxy/wire/response.hpp"
#include "proxy/wire/responses/response_body.hpp"

namespace {

using namespace corvane;
using nlohmann::json;

json make_answer() {
  json message = json::object();
  // The sentence is 47 characters long, so the loop stops after 39 copies at 1833 characters. Its
  // inner quotes make the writer escape text as well as copy it.
  std::string text;
  while (text.size() < 1800) text += "The quick brown fox \"jumps\" over the lazy dog. ";
  message["content"] = text;
  json origin = {{"provider", "openai"}, {"model", "gpt-x"}, {"wire", "openai-responses"}, {"received_at", 1}};
  // One block is encrypted and carries a summary made of the first 200 characters of the text; the
  // other is plain text with a signature. Both share one origin.
  message["reasoning"] = json::array({
      json{{"kind", "encrypted"}, {"data", std::string(600, 'E')}, {"origin", origin},
           {"payload", {{"summary", json::array({json{{"type", "summary_text"}, {"text", text.substr(0, 200)}}})}}}},
      json{{"kind", "text"}, {"text", "t"}, {"signature", std::string(200, 'S')}, {"origin", origin}},
  });
  json calls = json::array();
  // The third call is the odd one: it is named shell, and its arguments hold a single input
  // string. The carrier below declares shell as a custom tool and lookup as a function.
  for (int i = 0; i < 3; ++i) {
    const std::string id = "call_" + std::to_string(i);
    // The wire id is built from the call id: call_0 becomes fc_upcall_0. The output list below
    // refers to the calls by these ids, so a change to either must be made in both.
    calls.push_back(json{{"id", id},
                         {"type", "function"},
                         {"function", {{"name", i == 2 ? "shell" : "lookup"},
                                       {"arguments", i == 2 ? R"({"input":"ls -la /tmp"})" : R"({"q":"weather","n":3})"}}},
                         {"wire_ids", json::array({json{{"wire", "openai-responses"}, {"id", "fc_up" + id}}})}});
  }
  message["tool_calls"] = calls;
  // The list mirrors the message built above: two reasoning blocks, one text, two function calls
  // and one custom call.
  message["responses_output"] = json::parse(R"([{"type":"reasoning"},{"type":"reasoning"},{"type":"message"},
      {"type":"function_call","call_id":"fc_upcall_0"},{"type":"function_call","call_id":"fc_upcall_1"},
      {"type":"custom_tool_call","call_id":"fc_upcall_2"}])");
  return json{{"id", "chatcmpl-0123456789abcdef"}, {"created_at", 1700000000}, {"model", "gpt-x"}, {"message", message}};
}

const json& answer() {
  static const json value = make_answer();
  return value;
}

const std::string& answer_text() {
  static const std::string text = corvane::json::to_json_string(answer());
  return text;
}

// The total covers uncached input, cache reads, cache writes and output: 1200 + 300 + 0 + 900 =
// 2400. The 400 reasoning tokens are not added on top.
const json& usage() {
  static const json value = json::parse(
      R"({"uncached_input_tokens":1200,"cache_read_tokens":300,"cache_write_tokens":0,"output_tokens":900,)"
      R"("total_tokens":2400,"reasoning_tokens":400,"cost_usd":0.0123,"cost_source":"catalog"})");
  return value;
}

const json& carrier() {
  static const json value = json::parse(R"({"x-responses-tools":[{"type":"function","name":"lookup"},
      {"type":"custom","name":"shell"}],"x-responses-controls":{"reasoning":{"summary":"auto"}},
      "controls_dropped":["service_tier"]})");
  return value;
}

void BM_ResponsesBody_BuildControlWrite(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The response is built anew in each pass because the controls are then applied to it in
    // place.
    auto response = proxy::wire::responses::responses_response_body(answer(), usage(), "stop");
    // The carrier is shared and const, so each pass moves from its own copy; the time of that copy
    // is part of the result.
    json taken = carrier();
    if (!proxy::wire::responses::apply_responses_controls(response, std::move(taken), false)) {
      state.SkipWithError("refused");
      break;
    }
    // Adding up the written sizes and handing the sum to DoNotOptimize gives each pass a result
    // that is used.
    bytes += corvane::json::to_json_string(model::response_to_json(response)).size();
    benchmark::DoNotOptimize(bytes);
  }
  // This is the size of the input answer, the same figure the yardstick reports, not the size of
  // the response written here.
  state.counters["answer_bytes"] = static_cast<double>(answer_text().size());
}

void BM_ResponsesBody_Yardstick_ParseAndWrite(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto parsed = corvane::json::json_parse_bounded(answer_text(), corvane::json::UPSTREAM_JSON_BUDGET);
    if (!parsed) {
      state.SkipWithError("parse");
      break;
    }
    bytes += corvane::json::to_json_string(*parsed).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["answer_bytes"] = static_cast<double>(answer_text().size());
}

// A whole text answer as the wire renders it: shaped and written straight to text, beside the way it went before
// (rendered as a value, read back as a response, shaped, written as a value, then as text).
json plain_answer() {
  json text_only = answer();
  // The whole message is replaced, which drops the reasoning, the tool calls and the output list;
  // id, time and model stay.
  text_only["message"] = json{{"role", "assistant"}, {"content", answer()["message"]["content"]}};
  // The renderer takes a single value, so usage travels inside the answer here instead of as a
  // separate argument.
  text_only["usage"] = usage();
  return text_only;
}

// A constant clock keeps the current time out of the rendered answer, so passes do not differ by
// it. The value equals the answer's created_at.
std::int64_t fixed_clock() { return 1700000000; }

void BM_ResponsesRender_Text_Written(benchmark::State& state) {
  const json text_only = plain_answer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Passed by a non-const pointer, so each pass gets a fresh one with its own copy of the
    // carrier.
    proxy::wire::ResponsesShaping shaping{carrier(), false, std::nullopt};
    auto rendered =
        proxy::wire::render_native_answer(text_only, proxy::wire::NativeWire::Responses, fixed_clock, &shaping);
    // This path needs the finished text, so a result without it also ends the run.
    if (!rendered || !rendered->written) {
      state.SkipWithError("refused");
      break;
    }
    bytes += rendered->written->size();
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_ResponsesRender_Text_ValueReadShapeWrite(benchmark::State& state) {
  const json text_only = plain_answer();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto rendered = proxy::wire::render_native_answer(text_only, proxy::wire::NativeWire::Responses, fixed_clock);
    if (!rendered) {
      state.SkipWithError("refused");
      break;
    }
    // Called without shaping, the renderer's result is taken from its body, which can be moved
    // because nothing reads it afterwards.
    auto response = model::response_from_json(std::move(rendered->body));
    // The check for a missing response must come first, since the second half dereferences it.
    if (!response || !proxy::wire::responses::apply_responses_controls(*response, carrier(), false)) {
      state.SkipWithError("refused");
      break;
    }
    bytes += corvane::json::to_json_string(model::response_to_json(*response)).size();
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_ResponsesBody_Yardstick_ParseAndWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponsesRender_Text_Written)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponsesRender_Text_ValueReadShapeWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponsesBody_BuildControlWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
