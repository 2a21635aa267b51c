// Every request builder charges the request's tool schemas to one budget before it builds anything: past the
// budget the build is a 400 and no upstream request exists, whatever the builder and wherever the tools came in.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/anthropic.hpp"
#include "providers/gemini.hpp"
#include "providers/openai_family.hpp"
#include "provider_checks.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using Json = nlohmann::json;

// One request builder under test with a model id it is asked for. The label goes into the failure
// trace, because two entries below share the compat provider class and its name alone would not
// say which wire failed.
struct Builder {
  std::string label;
  std::shared_ptr<Provider> provider;
  std::string model;
};

// The compat provider appears twice, as its factory makes it and with the Responses wire set
// explicitly, so both of its body builders are covered. The tests only call build_request, so the
// loopback address serves as configuration and nothing has to listen there. A new provider belongs
// in this list to be held to the budget.
std::vector<Builder> builders() {
  return {
      {"openai", openai_provider_new("k"), "gpt-x"},
      {"xai", xai_provider_new("k"), "grok-x"},
      {"openrouter", openrouter_provider_new("k"), "vendor/model"},
      {"anthropic", anthropic_provider_new("k"), "claude-x"},
      {"gemini", gemini_provider_new("k"), "gemini-x"},
      {"compat chat", compat_provider_new("vllm", "http://127.0.0.1:9/v1", std::string("k")), "m"},
      {"compat responses",
       std::make_shared<OpenAiCompatProvider>("sglang", "http://127.0.0.1:9/v1", std::string("k"),
                                              model::WireFormat::openai_responses),
       "m"},
  };
}

// Names run t0, t1 and so on, so no two tools are the same and a builder that dropped duplicates
// would still see the full count.
Json function_tools(int count) {
  Json tools = Json::array();
  for (int i = 0; i < count; ++i) {
    tools.push_back({{"type", "function"},
                     {"function", {{"name", "t" + std::to_string(i)}, {"parameters", {{"type", "object"}}}}}});
  }
  return tools;
}

// MCP shape: no type and no function wrapper, with the schema under inputSchema instead of
// parameters.
Json mcp_tools(int count) {
  Json tools = Json::array();
  for (int i = 0; i < count; ++i) tools.push_back({{"name", "t" + std::to_string(i)}, {"inputSchema", Json::object()}});
  return tools;
}

Json request_with(const std::string& model, const std::string& member, Json value) {
  Json request = {{"model", model}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
  request[member] = std::move(value);
  return request;
}

TEST(RequestSchemaBudget, EveryBuilderRefusesToolsPastTheBudget) {
  for (const Builder& builder : builders()) {
    // Tiny schemas all the same: the limit counts charges, not bytes or distinct schemas.
    for (const auto& [shape, request] :
         {std::pair{"function tools", request_with(builder.model, "tools", function_tools(1025))},
          std::pair{"MCP tools", request_with(builder.model, "tools", mcp_tools(1025))},
          std::pair{"tools of an extension member",
                    request_with(builder.model, "x-" + std::string(builder.provider->name()),
                                 Json{{"tools", function_tools(1025)}})}}) {
      // The third shape hangs the tools under "x-" plus the provider's own name, so the member
      // differs for each builder while the charge must not.
      SCOPED_TRACE(builder.label + ", " + shape);
      const auto built = builder.provider->build_request(builder.model, request);
      // The streamed message is evaluated only when the assertion fails, which is when a body
      // exists. It is cut to 200 characters because a body with 1025 tools would flood the log.
      ASSERT_FALSE(built.has_value()) << provider_tests::compact(built->body).substr(0, 200);
      provider_tests::expect_refused(built.error(), 400, "request schema budget exceeded");
    }
  }
}

TEST(RequestSchemaBudget, AFewToolsAreWithinEveryBuildersBudget) {
  for (const Builder& builder : builders()) {
    SCOPED_TRACE(builder.label);
    const Json request = request_with(builder.model, "tools", function_tools(3));
    const auto built = builder.provider->build_request(builder.model, request);
    ASSERT_TRUE(built.has_value()) << built.error().display();
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
