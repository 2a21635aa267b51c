/*
 * Adapts the provider interface to the Anthropic Messages API by handing requests and answers to
 * free functions in the neighbouring request and answer sources. Each of those calls receives the
 * provider itself, so the conversion code can take its replay scope from it. Both embeddings
 * methods return an error without looking at their arguments.
 */
#include "providers/anthropic.hpp"

#include "json/dispose.hpp"
#include "providers/anthropic_answer.hpp"
#include "providers/anthropic_request.hpp"
#include "providers/base_url.hpp"

namespace corvane::providers {

ExtensionDescriptor AnthropicProvider::extension_descriptor() const {
  return {"x-anthropic", {"model", "messages"}, {"system", "tools", "tool_choice", "thinking", "output_config"},
          {"max_tokens"}};
}
GatewayResult<gateway::UpstreamRequest> AnthropicProvider::build_request(std::string_view model,
                                                                         const nlohmann::json& request) const {
  return anthropic_build_request(*this, model, request);
}
GatewayResult<gateway::UpstreamRequest> AnthropicProvider::embeddings_request(std::string_view,
                                                                              const nlohmann::json&) const {
  return std::unexpected(no_embeddings_api(name()));
}
GatewayResult<nlohmann::json> AnthropicProvider::embeddings_response(std::string_view, nlohmann::json) const {
  return std::unexpected(no_embeddings_wire(name()));
}
GatewayResult<nlohmann::json> AnthropicProvider::parse_response(std::string_view model, nlohmann::json answer) const {
  auto parsed = anthropic_parse_response(*this, model, answer);
  // The order matters: the parser reads `answer` by reference, so it may be torn down only once
  // `parsed` exists. The result holds copies of what it took from `answer`, so it outlives this
  // call.
  json::dispose(answer);  // the upstream's own form, converted: freed bottom-up
  return parsed;
}
GatewayResult<std::optional<std::string>> AnthropicProvider::parse_stream_event(std::string_view model,
                                                                                std::string_view data) const {
  return anthropic_parse_stream_event(*this, model, data);
}

// The key moves into the provider, and the base URL is the default registered under "anthropic".
std::shared_ptr<AnthropicProvider> anthropic_provider_new(std::string api_key) {
  return std::make_shared<AnthropicProvider>(std::move(api_key), default_base_url("anthropic"));
}

}  // namespace corvane::providers
