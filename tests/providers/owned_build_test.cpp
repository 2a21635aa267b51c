// A request handed over to the provider builds the same call, or fails the same way, as one it only reads: the
// engines that take it and a provider that lends it to its borrowing build.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "providers/openai_family.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

using gateway::UpstreamRequest;
using Json = nlohmann::json;

GatewayResult<UpstreamRequest> built_owned(const Provider& provider, std::string_view model, Json request) {
  std::optional<GatewayResult<UpstreamRequest>> result;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto building = provider.build_owned_request_async(model, std::move(request));
        auto built = co_await std::move(building);
        result = std::move(built);
      },
      boost::asio::detached);
  io.run();
  return std::move(*result);
}

// Requests that touch every step of the preparation: MCP tools, cache segments, reasoning replay, the engine's
// extension, structured output, and the failures of a missing message list and a bad tool schema budget.
const std::vector<const char*> kRequests = {
    R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"temperature":0.2,"seed":7})",
    R"({"model":"m1","messages":[{"role":"user","content":"hi"}],
        "tools":[{"name":"look","description":"d","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}},
                 {"name":"bare","inputSchema":{"type":"string"}}]})",
    R"({"model":"m1","messages":[{"role":"system","content":"S"},{"role":"user","content":"long text"}],
        "x-cache":{"mode":"auto"}})",
    R"({"model":"m1","messages":[{"role":"user","content":"q"},
        {"role":"assistant","content":"a","reasoning_content":"thought","annotations":[],"refusal":null},
        {"role":"user","content":[{"type":"input_text","text":"more"}]}]})",
    R"({"model":"m1","messages":[{"role":"user","content":"hi"}],
        "x-vllm":{"guided_json":{"type":"object"},"top_p":0.5},"x-openai":{"user":"u"}})",
    R"({"model":"m1","messages":[{"role":"user","content":"hi"}],
        "response_format":{"type":"json_schema","json_schema":{"name":"r","schema":{"type":"object"}}}})",
    R"({"model":"m1"})",
    R"({"model":"m1","messages":{}})",
    R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"tools":[{"name":"t","inputSchema":7}]})",
};

TEST(OwnedBuild, SameCallOrErrorAsTheBorrowedRequestOnBothWires) {
  const std::vector<std::shared_ptr<const Provider>> providers = {
      std::make_shared<OpenAiCompatProvider>("vllm", "http://127.0.0.1:9/v1/", std::string("k1"),
                                             model::WireFormat::openai_chat),
      std::make_shared<OpenAiCompatProvider>("vllm", "http://127.0.0.1:9/v1", std::nullopt,
                                             model::WireFormat::openai_responses),
      // Lends the request to its borrowing build.
      openai_provider_new("k2"),
  };
  for (const auto& provider : providers) {
    for (const char* text : kRequests) {
      SCOPED_TRACE(text);
      const Json request = Json::parse(text);
      const auto borrowed = provider->build_request("m1", request);
      const auto owned = built_owned(*provider, "m1", request);
      ASSERT_EQ(borrowed.has_value(), owned.has_value());
      if (borrowed) {
        EXPECT_EQ(*owned, *borrowed);
        EXPECT_EQ(owned->body.dump(), borrowed->body.dump());
      } else {
        EXPECT_EQ(owned.error(), borrowed.error());
      }
      // The form without a wait: the same result when the provider gives one, and the request left alone when
      // it defers to the awaitable form.
      Json handed = request;
      const auto at_hand = provider->build_owned_request_at_hand("m1", handed);
      if (!at_hand) {
        EXPECT_EQ(handed, request);
        continue;
      }
      ASSERT_EQ(at_hand->has_value(), owned.has_value());
      if (owned) {
        EXPECT_EQ(**at_hand, *owned);
        EXPECT_EQ((*at_hand)->body.dump(), owned->body.dump());
      } else {
        EXPECT_EQ(at_hand->error(), owned.error());
      }
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::providers
