// A plain request takes the chat body's short way: the same call, to the byte, as the way every request can take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/dump_text.hpp"
#include "model/chat_request.hpp"
#include "providers/chat_body.hpp"
#include "providers/openai_family.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// One request as JSON text, with the verdict that is_plain_chat_request must give for it. The
// tests parse the text themselves, so nothing one test does to a request can reach another.
struct Case {
  const char* request;
  bool plain;
};

// Requests of the plain shape, awkward texts included, and near misses that must take the general way.
const std::vector<Case>& cases() {
  // Built once, on the first call, and shared by reference. Both table-driven tests walk these
  // rows, so a row added here is checked for its verdict and also for equal results along both
  // ways.
  static const std::vector<Case> table = {
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}]})", true},
      {R"({"messages":[{"role":"user","content":"no model member"}]})", true},
      {R"({"model":"vllm/m1","messages":[]})", true},
      {R"({"model":"vllm/m1","messages":[{"role":"system","content":""},{"role":"user","content":"\"q\" \\ \n\t\u0001 é 😀 \u2028"},
          {"role":"assistant","content":"earlier answer"},{"role":"developer","content":"d"},{"role":"user","content":"again"}]})",
       true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"stream":true})", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"stream":false,"max_tokens":256,
          "temperature":0.7,"top_p":1,"top_k":40,"stop":["\n\n","END"],"reasoning_effort":"high","reasoning_mode":"pro"})",
       true},
      {R"({"model":7,"messages":[{"role":"user","content":"hi"}],"max_tokens":-3,"temperature":"warm","stop":null})", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"x-responses-controls":{}})", true},
      // Near misses: each has something a preparation step or check reads.
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"x-responses-controls":{"text":{"verbosity":"low"}}})",
       false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"x-responses-controls":[]})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi","name":"ann"}]})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":null}]})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user"}]})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi","refusal":null}]})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"assistant","content":"x","reasoning_content":"why"}]})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",
          "function":{"name":"f","arguments":"{}"}}]},{"role":"tool","content":"ok","tool_call_id":"c1"}]})",
       false},
      {R"({"model":"vllm/m1","messages":[{"role":"tool","content":"ok"}]})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f",
          "parameters":{"type":"object"}}}]})",
       false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_object"}})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"x-cache":{"segments":[]}})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"x-vllm":{"guided_choice":["a"]}})", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"n":2})", false},
      {R"({"model":"vllm/m1","messages":{"role":"user","content":"hi"}})", false},
      {R"({"model":"vllm/m1"})", false},
      {R"([])", false},
  };
  return table;
}

TEST(ChatBodyPlain, OnlyThePlainShapeIsPlain) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.request);
    // The byte comparison in the next test cannot show which way a request took, because both ways
    // must give the same result. This check pins the choice itself: a plain row judged not plain
    // fails here and nowhere else.
    EXPECT_EQ(model::is_plain_chat_request(Json::parse(c.request)), c.plain);
  }
}

// Both ways for each case, with an adapter step that reads the request and adds members, as the adapters do.
TEST(ChatBodyPlain, TheShortWayGivesTheGeneralWaysBytes) {
  // Only built requests are compared and no call is sent, so the address and key serve just to
  // construct the engine.
  const OpenAiCompatProvider engine("vllm", "http://127.0.0.1:9/v1", std::string("key"),
                                    model::WireFormat::openai_chat);
  // The step reads the prepared request and writes into the body, so the two ways must agree on
  // what they hand to it as well as on what they write themselves. With reasoning_effort "high"
  // the body gains "reasoning":{"effort":"high"}.
  const ChatAdapterStep step = [](const Json& prepared, Json& body, gateway::UpstreamRequest& call) -> GatewayResult<void> {
    if (const auto effort = prepared.find("reasoning_effort"); effort != prepared.end()) {
      body["reasoning"] = Json{{"effort", *effort}};
    }
    // Carries the member count of the prepared request into the compared bytes. A way that hands
    // over one member more or fewer then fails, even if the step never looks at that member.
    body["seen_members"] = prepared.size();
    call.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer key"}};
    call.url = "http://127.0.0.1:9/v1/chat/completions";
    return {};
  };
  // Each row runs with both pass-through lists, so the two ways must also agree where the lists
  // differ.
  for (const std::span<const std::string_view> pass_through :
       {std::span<const std::string_view>(kCompatPassThrough), std::span<const std::string_view>(kOpenRouterPassThrough)}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.request);
      const Json request = Json::parse(c.request);
      // The reference result. It takes the engine's scope for the model, while chat_build_request
      // below takes the engine itself.
      const auto general = chat_build_request_general(engine.scope_for_model("m1"), "m1", request, pass_through, step);
      const auto borrowed = chat_build_request(engine, "m1", request, pass_through, step);
      // request is const, so a move from it could take nothing out of it. The call that owns its
      // request needs this mutable copy.
      Json owned_copy = request;
      const auto owned = chat_build_request(engine, "m1", std::move(owned_copy), pass_through, step);
      // Success has to agree before anything is read, because reading the body of a result that
      // holds an error is undefined. A refused row must be refused with the same error each way,
      // and then has no body to compare.
      ASSERT_EQ(general.has_value(), borrowed.has_value());
      ASSERT_EQ(general.has_value(), owned.has_value());
      if (!general) {
        EXPECT_EQ(general.error(), borrowed.error());
        EXPECT_EQ(general.error(), owned.error());
        continue;
      }
      // Compares text and not Json values: nlohmann treats 1 and 1.0 as equal, although their
      // bytes differ.
      const std::string bytes = json::dump_text(general->body);
      EXPECT_EQ(json::dump_text(borrowed->body), bytes);
      EXPECT_EQ(json::dump_text(owned->body), bytes);
      EXPECT_EQ(borrowed->url, general->url);
      EXPECT_EQ(owned->headers, general->headers);
    }
  }
}

// Through the engine itself: a plain request's body as the engine sends it.
TEST(ChatBodyPlain, AnEngineWritesAPlainRequestAsItCame) {
  // This base ends in a slash, yet the url expected below has a single slash before
  // chat/completions.
  const OpenAiCompatProvider engine("vllm", "http://127.0.0.1:9/v1/", std::nullopt, model::WireFormat::openai_chat);
  const Json request = Json::parse(
      R"({"model":"vllm/m1","messages":[{"role":"user","content":"é\n"}],"stream":true,"top_k":5,"max_tokens":9})");
  Json owned = request;
  const auto built = compat_build_request(engine, "m1", std::move(owned));
  ASSERT_TRUE(built) << built.error().display();
  // The model is the "m1" passed to the call and not the request's "vllm/m1". top_k is absent, and
  // "stream":true brings stream_options with include_usage. Members stand in key order, because
  // nlohmann's default object is a sorted map.
  EXPECT_EQ(json::dump_text(built->body),
            R"({"max_tokens":9,"messages":[{"content":"é\n","role":"user"}],"model":"m1","stream":true,)"
            R"("stream_options":{"include_usage":true}})");
  EXPECT_EQ(built->url, "http://127.0.0.1:9/v1/chat/completions");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
