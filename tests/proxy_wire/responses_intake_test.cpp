/*
 * Runs whole Responses requests through the conversion to a chat request and compares either the
 * refusal or the result. The tests follow the order of the conversion: refusals for stateful
 * members, then checks of `stream`, `include` and unknown fields, then the input items, then the
 * settings. Two small helpers turn either outcome into one string, so most checks are a single
 * text comparison. The last tests show where accepted settings end up and which request members
 * leave no trace.
 */
#include "proxy/wire/responses/intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace corvane::proxy::wire::responses {
namespace CORVANE_UNITY_ID {

struct Refusal {
  // Any JSON value, not only an object: an array, a string and null are among the bodies that must
  // be refused.
  const char* body;
  const char* message;
};

// An unexpected success comes back as `accepted: ` and the converted request, so the failed
// comparison shows what was let through, and error() is not read when there is none.
std::string refusal_of(const char* text) {
  auto result = responses_request_to_canonical(nlohmann::json::parse(text));
  return result ? "accepted: " + corvane::json::to_json_string(*result) : result.error();
}

// The mirror of refusal_of for requests that should pass: a refusal is marked with a prefix that
// no expected JSON text starts with.
std::string result_of(const char* text) {
  auto result = responses_request_to_canonical(nlohmann::json::parse(text));
  return result ? corvane::json::to_json_string(*result) : "refused: " + result.error();
}

// Presence alone is enough to refuse `previous_response_id` and `conversation`, even with null.
// `store` may be absent, but if given it must be the boolean false; null, 0 and the string "false"
// all fail. These checks run before those on other members, so `{"store":null,"zzz":1}` reports
// `store` and not the unknown field.
TEST(ResponsesIntake, StatelessRefusalsComeFirst) {
  const std::vector<Refusal> cases = {
      {R"([])", "request must be an object"},
      {R"("hi")", "request must be an object"},
      {R"(null)", "request must be an object"},
      {R"({})", "input must be an array"},
      {R"({"previous_response_id":null})", "previous_response_id is unsupported: this endpoint is stateless"},
      {R"({"previous_response_id":"resp_1","conversation":"c","store":true})",
       "previous_response_id is unsupported: this endpoint is stateless"},
      {R"({"conversation":{},"store":true})", "conversation is unsupported: this endpoint is stateless"},
      {R"({"store":null,"zzz":1})", "store must be false: this endpoint is stateless"},
      {R"({"store":true,"input":"hi"})", "store must be false: this endpoint is stateless"},
      {R"({"store":0,"input":"hi"})", "store must be false: this endpoint is stateless"},
      {R"({"store":"false","input":"hi"})", "store must be false: this endpoint is stateless"},
      {R"({"store":true,"stream":"yes"})", "store must be false: this endpoint is stateless"},
  };
  // The body is printed with a failure to identify the row, and EXPECT lets the remaining rows
  // run.
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.body), c.message) << c.body;
}

// `stream` is checked before `include`, that before unknown fields, and those before `input`. Of
// several unknown fields the first by name is reported, because nlohmann::json keeps object
// members sorted by key, whatever order the client sent.
TEST(ResponsesIntake, MemberChecksInTheirOrder) {
  // The rejected `include` entry is echoed as compact JSON, so a string keeps its quotes and
  // object members come out sorted: `{"b":1,"a":[2.5]}` is reported as `{"a":[2.5],"b":1}`. Good
  // entries before it are passed over.
  const std::vector<Refusal> cases = {
      {R"({"stream":"true","zzz":1})", "stream must be a boolean"},
      {R"({"stream":null,"input":"hi"})", "stream must be a boolean"},
      {R"({"stream":1,"include":5})", "stream must be a boolean"},
      {R"({"include":"reasoning.encrypted_content","input":"hi"})", "include must be an array"},
      {R"({"include":null,"input":"hi"})", "include must be an array"},
      {R"({"include":["reasoning.encrypted_content",5],"input":"hi"})", "unsupported include: 5"},
      {R"({"include":["x"],"input":"hi"})", R"(unsupported include: "x")"},
      {R"({"include":[{"b":1,"a":[2.5]}],"input":"hi"})", R"(unsupported include: {"a":[2.5],"b":1})"},
      {R"({"include":["Reasoning.encrypted_content"],"input":"hi"})",
       R"(unsupported include: "Reasoning.encrypted_content")"},
      {R"({"include":["x"],"zzz":1})", R"(unsupported include: "x")"},
      {R"({"aaa":1,"zzz":2,"input":"hi"})", "unsupported Responses request field: aaa"},
      {R"({"zzz":1,"input":5})", "unsupported Responses request field: zzz"},
      {R"({"Model":"m","input":"hi"})", "unsupported Responses request field: Model"},
      {R"({"n":1,"input":"hi"})", "unsupported Responses request field: n"},
      {R"({"messages":[],"input":"hi"})", "unsupported Responses request field: messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.body), c.message) << c.body;
}

// Input items are converted before any setting; the settings steps run controls, sampling, reasoning, text,
// tools, tool choice, and their own texts pass through unchanged.
TEST(ResponsesIntake, ConverterFaultsReportTheFirstStep) {
  // Each row but the last has faults in two successive steps, so the text shows which step ran
  // first. Swapping two steps in the conversion would break the row that pairs them.
  const std::vector<Refusal> cases = {
      {R"({"input":[{"type":"bogus"}],"service_tier":"x"})", "unsupported Responses input item: bogus"},
      {R"({"input":"hi","service_tier":"x","max_output_tokens":0})", "invalid service_tier"},
      {R"({"input":"hi","max_output_tokens":0,"reasoning":5})", "invalid max_output_tokens"},
      {R"({"input":"hi","reasoning":5,"text":5})", "reasoning must be an object"},
      {R"({"input":"hi","text":5,"tools":[{"type":"function"}]})", "text must be an object"},
      {R"({"input":"hi","tools":[{"type":"function"}],"tool_choice":5})",
       "function tool requires name and parameters"},
      {R"({"input":"hi","tool_choice":5})", "unsupported tool_choice"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.body), c.message) << c.body;
}

// An absent `model` becomes null and an absent `stream` becomes false, so both members are there
// in either case, as is `x-responses-controls`, even when empty.
TEST(ResponsesIntake, PlainRequestBecomesAChatRequest) {
  EXPECT_EQ(result_of(R"({"input":"hi"})"),
            R"({"messages":[{"content":"hi","role":"user"}],"model":null,"stream":false,"x-responses-controls":{}})");
  // `store` false and an empty `include` are accepted and leave nothing behind; `model` is copied unchecked.
  EXPECT_EQ(result_of(R"({"model":[1],"input":"hi","store":false,"include":[],"stream":false})"),
            R"({"messages":[{"content":"hi","role":"user"}],"model":[1],"stream":false,"x-responses-controls":{}})");
}

// Reasoning settings are written twice: flattened into `reasoning_effort` and `reasoning_summary`,
// and whole inside `x-responses-controls`. The token limit of 50 is only renamed to `max_tokens`
// and has no copy among the controls.
TEST(ResponsesIntake, SettingsBecomeChatMembers) {
  EXPECT_EQ(
      result_of(R"({"model":"m","input":"hi","stream":true,"store":false,"include":["reasoning.encrypted_content"],)"
                R"("max_output_tokens":50,"reasoning":{"effort":"high","summary":"auto"}})"),
      R"({"max_tokens":50,"messages":[{"content":"hi","role":"user"}],"model":"m","reasoning_effort":"high",)"
      R"("reasoning_summary":"auto","stream":true,"x-responses-controls":{"reasoning":{"effort":"high",)"
      R"("summary":"auto"}}})");
}

TEST(ResponsesIntake, EveryAcceptedMemberTogether) {
  auto result = responses_request_to_canonical(nlohmann::json::parse(R"({
      "model": "m", "instructions": "be brief", "input": [{"type":"message","role":"user","content":"hi"}],
      "text": {"format": {"type": "json_object"}},
      "tools": [{"type":"function","name":"f","parameters":{"type":"object"}}], "tool_choice": "required",
      "temperature": 0.5, "top_p": 1, "max_output_tokens": 7, "parallel_tool_calls": false,
      "reasoning": {"summary": "concise"}, "include": [], "stream": false, "store": false, "service_tier": "flex",
      "stream_options": {}, "client_metadata": {"k": "v"}, "access_programs": null, "prompt_cache_key": "pk"})"));
  // Stops the test on a refusal, since everything below reads the value.
  ASSERT_TRUE(result) << result.error();
  const auto& r = *result;
  // The instructions become a system message placed ahead of the one input message, which makes
  // two.
  EXPECT_EQ(r["messages"].size(), 2u);
  EXPECT_EQ(r["messages"][0]["role"], "system");
  EXPECT_EQ(r["response_format"], nlohmann::json::parse(R"({"type":"json_object"})"));
  EXPECT_EQ(r["tools"][0]["function"]["name"], "f");
  // Only the presence of these two tool members is checked here, not their content.
  EXPECT_TRUE(r.contains("x-responses-tools"));
  EXPECT_TRUE(r.contains("x-responses-loaded-tools"));
  EXPECT_EQ(r["tool_choice"], "required");
  EXPECT_EQ(r["temperature"], 0.5);
  EXPECT_EQ(r["top_p"], 1);
  EXPECT_EQ(r["max_tokens"], 7);
  EXPECT_EQ(r["parallel_tool_calls"], false);
  EXPECT_EQ(r["reasoning_summary"], "concise");
  EXPECT_EQ(r["service_tier"], "flex");
  EXPECT_EQ(r["prompt_cache_key"], "pk");
  // Compared as a whole, so the list is closed: temperature, top_p, the token limit and the cache
  // key must not turn up among the controls.
  EXPECT_EQ(r["x-responses-controls"],
            nlohmann::json::parse(R"({"parallel_tool_calls":false,"reasoning":{"summary":"concise"},)"
                                  R"("service_tier":"flex","text":{"format":{"type":"json_object"}}})"));
  // Some of these are discarded outright; others live on under another name, as `input` does in
  // `messages` and `text` in `response_format`. In both cases the original member must be gone.
  for (const char* dropped : {"store", "include", "stream_options", "client_metadata", "access_programs", "input",
                              "instructions", "max_output_tokens", "reasoning", "text"}) {
    EXPECT_FALSE(r.contains(dropped)) << dropped;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::wire::responses
