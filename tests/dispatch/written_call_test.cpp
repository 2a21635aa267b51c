// A typed request the engine writes straight into its upstream call gives, to the byte, the call the tree way
// gives: the canonical JSON, the output contract's rewrite, "stream": false, the engine's build and the body's
// writer. Whatever the direct writer cannot vouch for it declines, and the tree way builds the call.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/convert.hpp"
#include "json/dump_text.hpp"
#include "model/chat_request.hpp"
#include "providers/openai_family.hpp"
#include "reasoning/output_contract.hpp"
#include "reasoning/shim_rewrite.hpp"

namespace corvane::dispatch {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// A function-local static, built on first use and shared by the tests below. Its base URL ends in
// a slash and it has a key, so the URL and header comparisons run with both present.
const providers::OpenAiCompatProvider& engine() {
  static const providers::OpenAiCompatProvider vllm("vllm", "http://127.0.0.1:9/v1/", std::string("key"),
                                                    model::WireFormat::openai_chat);
  return vllm;
}

// The call as fallback_entry's tree way builds it for a request without route or fallback models.
gateway::UpstreamRequest tree_way(const providers::Provider& provider, std::string_view model,
                                  const model::ChatRequest& request) {
  // The members move from step to step, so the order is fixed: check for the wire, build the
  // contract, take the body back out of it, build the call. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  auto members = unrouted_chat_request(request);
  EXPECT_TRUE(members) << members.error().display();
  auto checked = check_request_for_wire(std::move(*members), provider, provider.wire_for_model(model));
  EXPECT_TRUE(checked) << checked.error().display();
  auto contract = reasoning::build_output_contract(provider.name(), model, provider.wire_for_model(model),
                                                   std::move(*checked));
  EXPECT_TRUE(contract) << contract.error().display();
  // A request whose contract is active has no place among the written cases: it would fail here.
  EXPECT_FALSE(reasoning::contract_is_active(*contract));
  // The body leaves the contract before "stream" is set, so the member lands in what build_request
  // receives.
  auto body = reasoning::take_request_for_shim(*contract);
  EXPECT_TRUE(body) << body.error().display();
  (*body)["stream"] = false;
  auto built = provider.build_request(model, *body);
  EXPECT_TRUE(built) << built.error().display();
  return std::move(*built);
}

// A text that does not parse is recorded as a failure together with the text, and an empty request
// is returned, so the caller has a value to go on with.
model::ChatRequest request_of(std::string_view text) {
  auto request = model::chat_request_from_text(text);
  EXPECT_TRUE(request) << text;
  return request ? std::move(*request) : model::ChatRequest{};
}

struct Case {
  const char* request;
  const char* model;  // the upstream id the resolution gives
  // True when the direct writer must give a call, which is then compared with the tree's; false
  // when it must decline, and nothing more is compared.
  bool written;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}]})", "m1", true},
      {R"({"model":"vllm/m1","messages":[]})", "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"system","content":""},{"role":"user","content":"\"q\" \\ \n\t\u0001\u001f\u007f é 😀 \u2028 </x>"},
          {"role":"assistant","content":"earlier answer"},{"role":"developer","content":"d"},{"role":"user","content":"again"}]})",
       "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"us\"er\u00e9","content":"hi"}]})", "m\"é\\1/x", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"stream":false,"config":null})", "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{}})", "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{"max_tokens":256,"top_k":40,
          "stop":["\n\n","END","é\"\\"]}})",
       "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{"max_tokens":0,"stop":[]}})", "m1",
       true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{"max_tokens":18446744073709551615}})",
       "m1", true},
      // Doubles: the tree is then written whole by nlohmann's dump().
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"\"é\"\n\u0002"}],"config":{"temperature":0.7,"top_p":1}})",
       "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{"temperature":1e-7,"top_p":1e300,
          "max_tokens":5,"stop":["x"]}})",
       "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{"temperature":-0.0,"top_p":0.30000000000000004}})",
       "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{"temperature":100,"top_p":123456789.125}})",
       "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{"temperature":2.5e-300,"top_k":1}})",
       "m1", true},
      // Provider settings: sampling members replace the typed ones, whatever their values.
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"fallback":null,
          "provider_config":{"max_tokens":256,"temperature":0.5,"x-responses-controls":{}}})",
       "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{"max_tokens":5,"top_p":0.5,"stop":["a"]},
          "provider_config":{"max_tokens":7,"stop":"END","top_k":null,"top_p":1}})",
       "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],
          "provider_config":{"max_tokens":"many","stop":["a\u0001\"",{"k":[1,-2,true,null]}],"temperature":{"x":[0.25]}}})",
       "m1", true},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"provider_config":{}})", "m1", true},
      // Declined: something a check, the contract or a preparation step reads.
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{"reasoning_effort":"high"}})", "m1",
       false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"config":{"reasoning_mode":"pro"}})", "m1",
       false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"provider_config":{"seed":1}})", "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"provider_config":{"tools":[{"type":"function",
          "function":{"name":"f","parameters":{"type":"object"}}}]}})",
       "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"provider_config":{"stream":true}})", "m1",
       false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"provider_config":{"model":"x"}})", "m1",
       false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"provider_config":{"reasoning_effort":"low"}})",
       "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],
          "provider_config":{"x-responses-controls":{"text":{"verbosity":"low"}}}})",
       "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_object"}})",
       "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"x-shim":{"structured_output":"prompt"}})", "m1",
       false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"x-cache":{"segments":[]}})", "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}],"fallback":[]})", "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi","name":"ann"}]})", "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user","content":null}]})", "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"user"}]})", "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"tool","content":"ok","tool_call_id":"c1"}]})", "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"tool","content":"ok"}]})", "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"assistant","content":"x","reasoning_content":"why"}]})", "m1", false},
      {R"({"model":"vllm/m1","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",
          "function":{"name":"f","arguments":"{}"}}]}]})",
       "m1", false},
  };
  return table;
}

// Both ways start from the same parsed request, and the tree way runs only for cases the direct
// writer accepts.
TEST(WrittenCall, GivesTheTreeWaysCallToTheByte) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.request);
    const model::ChatRequest request = request_of(c.request);
    const auto written = engine().written_chat_call(c.model, request);
    // ASSERT leaves the whole test at the first case whose outcome differs, so later cases are not
    // run; the trace above names the request. Past this line an absent call means a case that was
    // meant to be declined.
    ASSERT_EQ(written.has_value(), c.written);
    if (!written) continue;
    // A written call carries its body as text alone, so the JSON member must stay null. The tree
    // way fills `body` instead, which is turned into text below for the comparison.
    EXPECT_TRUE(written->body.is_null());
    const gateway::UpstreamRequest tree = tree_way(engine(), c.model, request);
    EXPECT_EQ(written->body_text, json::dump_text(tree.body));
    EXPECT_EQ(written->url, tree.url);
    EXPECT_EQ(written->headers, tree.headers);
  }
}

// Texts the tree's writer refuses (not UTF-8) go the tree way, which fails the send as before.
TEST(WrittenCall, DeclinesWhatIsNotUtf8) {
  model::ChatRequest request = request_of(R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}]})");
  // The unchanged request is accepted first, so each refusal below comes from the one text that
  // was changed.
  ASSERT_TRUE(engine().written_chat_call("m1", request));
  model::ChatRequest bad_content = request;
  // C3 opens a two-byte UTF-8 sequence, and here nothing follows it. Placed straight into the
  // parsed request, the bytes do not pass through the JSON parser.
  bad_content.messages[0].content = std::string("h\xC3", 2);
  EXPECT_FALSE(engine().written_chat_call("m1", bad_content));
  model::ChatRequest bad_role = request;
  // The byte FF occurs nowhere in valid UTF-8.
  bad_role.messages[0].role = std::string("u\xFF", 2);
  EXPECT_FALSE(engine().written_chat_call("m1", bad_role));
  model::ChatRequest bad_stop = request;
  // The request text has no "config", so one is created in the copy. E2 82 are the first two bytes
  // of a three-byte sequence, such as E2 82 AC for the euro sign.
  bad_stop.config.emplace().stop = std::vector<std::string>{std::string("\xE2\x82", 2)};
  EXPECT_FALSE(engine().written_chat_call("m1", bad_stop));
  // The model id must be valid too, though it is passed separately from the request. 80 is a
  // continuation byte with no byte before it to open a sequence.
  EXPECT_FALSE(engine().written_chat_call(std::string("m\x80", 2), request));
}

// Only the chat wire of an OpenAI-compatible engine writes such a call.
TEST(WrittenCall, OtherWiresAndProvidersTakeTheTreeWay) {
  const model::ChatRequest request = request_of(R"({"model":"vllm/m1","messages":[{"role":"user","content":"hi"}]})");
  // The class is the same as engine()'s, but its wire is openai_responses, and on that wire it
  // must decline a request the chat wire accepts.
  const providers::OpenAiCompatProvider responses("vllm", "http://127.0.0.1:9/v1", std::nullopt,
                                                  model::WireFormat::openai_responses);
  EXPECT_FALSE(responses.written_chat_call("m1", request));
  // This provider offers the same method and declines the very request and model id that engine()
  // accepts, so a caller can ask without first knowing the provider's kind.
  const auto router = providers::openrouter_base_url("key");
  EXPECT_FALSE(router->written_chat_call("m1", request));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::dispatch
