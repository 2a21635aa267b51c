// The chat body takes the prepared request's model and messages: the members read after that (structured output,
// cache policy, the engine's extension) still see the request, and a request without a model still gets one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/openai_family.hpp"
#include "providers/provider_checks.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;
using provider_tests::compact;

TEST(ChatBodyMembers, ModelAndMessagesMoveWhileLaterPassesReadTheRest) {
  struct Case {
    const char* request;
    const char* body;
  };
  const std::vector<Case> cases = {
      // No model member: the upstream name is still written.
      {R"({"messages":[{"role":"user","content":"hi"}]})", R"({"messages":[{"content":"hi","role":"user"}],"model":"m1"})"},
      // A model of another type and a routed name are both replaced by the upstream name.
      {R"({"model":7,"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m1"})"},
      {R"({"model":"vllm/a-much-longer-routed-model-name","messages":[{"role":"user","content":"hi","refusal":null}]})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m1"})"},
      // Structured output is read from the request after its messages have gone to the body.
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],
          "response_format":{"type":"json_schema","json_schema":{"name":"r","strict":false,"schema":{"type":"object"}}}})",
       R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","response_format":{"json_schema":{"name":"r","schema":{"properties":{},"type":"object"},"strict":false},"type":"json_schema"}})"},
      // The engine's extension and the cache policy are read from the request too.
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"x-cache":{"segments":[]},
          "x-vllm":{"guided_choice":["a","b"],"messages":"kept from the extension"}})",
       R"({"guided_choice":["a","b"],"messages":"kept from the extension","model":"m1"})"},
      // An empty message list is still a list.
      {R"({"model":"vllm/m1","messages":[]})", R"({"messages":[],"model":"m1"})"},
  };
  const OpenAiCompatProvider engine("vllm", "http://127.0.0.1:9/v1", std::nullopt, model::WireFormat::openai_chat);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Json request = Json::parse(c.request);
    const auto borrowed = engine.build_request("m1", request);
    ASSERT_TRUE(borrowed) << borrowed.error().display();
    EXPECT_EQ(compact(borrowed->body), c.body);
    EXPECT_EQ(borrowed->url, "http://127.0.0.1:9/v1/chat/completions");
  }
}

// The usage is asked for whatever the client set: without it the stream can be neither logged nor priced.
TEST(ChatBodyMembers, AStreamAlwaysAsksForItsUsage) {
  struct Case {
    const char* members;
    const char* stream_options;  // in the body, "-" when absent
  };
  const std::vector<Case> cases = {
      {R"("stream":true)", R"({"include_usage":true})"},
      {R"("stream":true,"stream_options":{"continuous_usage_stats":true})",
       R"({"continuous_usage_stats":true,"include_usage":true})"},
      {R"("stream":true,"stream_options":{"include_usage":false})", R"({"include_usage":true})"},
      {R"("stream":true,"stream_options":{"include_usage":null})", R"({"include_usage":true})"},
      {R"("stream":true,"stream_options":{"continuous_usage_stats":true,"include_usage":false})",
       R"({"continuous_usage_stats":true,"include_usage":true})"},
      {R"("stream":true,"stream_options":null)", R"({"include_usage":true})"},
      {R"("stream":true,"stream_options":"x")", R"({"include_usage":true})"},
      {R"("stream":false)", "-"},
      {R"("stream":"true")", "-"},
      {R"("stream_options":{"a":1})", R"({"a":1})"},
      {"", "-"},
  };
  const OpenAiCompatProvider engine("vllm", "http://127.0.0.1:9/v1", std::nullopt, model::WireFormat::openai_chat);
  const OpenRouterProvider router("k", "http://127.0.0.1:9/api/v1");
  for (const Case& c : cases) {
    std::string text = R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}])";
    if (*c.members != '\0') text += std::string(",") + c.members;
    text += "}";
    SCOPED_TRACE(text);
    for (const Provider* provider : {static_cast<const Provider*>(&engine), static_cast<const Provider*>(&router)}) {
      const auto call = provider->build_request("m1", Json::parse(text));
      ASSERT_TRUE(call) << call.error().display();
      const auto options = call->body.find("stream_options");
      EXPECT_EQ(options == call->body.end() ? "-" : compact(*options), c.stream_options);
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
