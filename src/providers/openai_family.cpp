#include "providers/openai_family.hpp"

#include "providers/base_url.hpp"
#include "providers/openai_request.hpp"
#include "schema/budget.hpp"

namespace corvane::providers {

using gateway::HeaderList;
using gateway::UpstreamRequest;

// OpenAI

ExtensionDescriptor OpenAiProvider::extension_descriptor() const {
  return {"x-openai", {"model", "input"}, {"instructions", "prompt", "text", "tools", "tool_choice"},
          {"max_output_tokens"}};
}
GatewayResult<UpstreamRequest> OpenAiProvider::build_request(std::string_view model,
                                                             const nlohmann::json& request) const {
  schema::RequestSchemaBudget budget;
  return openai_build_request(api_key().value_or(std::string()), base_url(), model, request, scope_for_model(model),
                              budget);
}
GatewayResult<UpstreamRequest> OpenAiProvider::embeddings_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<nlohmann::json> OpenAiProvider::embeddings_response(std::string_view, nlohmann::json) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<nlohmann::json> OpenAiProvider::parse_response(std::string_view, nlohmann::json) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<std::optional<std::string>> OpenAiProvider::parse_stream_event(std::string_view,
                                                                             std::string_view) const {
  return std::unexpected(adapter_unavailable(name()));
}

// xAI declares no extension member: the default descriptor.

GatewayResult<UpstreamRequest> XaiProvider::build_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<UpstreamRequest> XaiProvider::embeddings_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(no_embeddings_api(name()));
}
GatewayResult<nlohmann::json> XaiProvider::embeddings_response(std::string_view, nlohmann::json) const {
  return std::unexpected(no_embeddings_wire(name()));
}
GatewayResult<nlohmann::json> XaiProvider::parse_response(std::string_view, nlohmann::json) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<std::optional<std::string>> XaiProvider::parse_stream_event(std::string_view, std::string_view) const {
  return std::unexpected(adapter_unavailable(name()));
}

// OpenRouter

ExtensionDescriptor OpenRouterProvider::extension_descriptor() const {
  return {"x-openrouter", {"model", "messages"}, {"tools", "tool_choice", "response_format", "reasoning"},
          {"max_tokens", "max_completion_tokens"}};
}
GatewayResult<UpstreamRequest> OpenRouterProvider::build_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<UpstreamRequest> OpenRouterProvider::embeddings_request(std::string_view,
                                                                      const nlohmann::json&) const {
  return std::unexpected(no_embeddings_api(name()));
}
GatewayResult<nlohmann::json> OpenRouterProvider::embeddings_response(std::string_view, nlohmann::json) const {
  return std::unexpected(no_embeddings_wire(name()));
}
GatewayResult<nlohmann::json> OpenRouterProvider::parse_response(std::string_view, nlohmann::json) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<std::optional<std::string>> OpenRouterProvider::parse_stream_event(std::string_view,
                                                                                 std::string_view) const {
  return std::unexpected(adapter_unavailable(name()));
}

// OpenAI-compatible engines

ExtensionDescriptor OpenAiCompatProvider::extension_descriptor() const {
  std::string key = "x-" + name_;
  if (wire_ == model::WireFormat::openai_responses) {
    return {std::move(key),
            {"model", "input"},
            {"instructions", "prompt", "text", "tools", "tool_choice", "guided_json", "guided_regex", "guided_ebnf",
             "structured_outputs", "chat_template_kwargs"},
            {"max_output_tokens"}};
  }
  return {std::move(key),
          {"model", "messages"},
          {"tools", "tool_choice", "response_format", "guided_json", "guided_regex", "guided_ebnf",
           "structured_outputs", "chat_template_kwargs"},
          {"max_tokens", "max_completion_tokens"}};
}
GatewayResult<UpstreamRequest> OpenAiCompatProvider::build_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<UpstreamRequest> OpenAiCompatProvider::embeddings_request(std::string_view,
                                                                        const nlohmann::json&) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<nlohmann::json> OpenAiCompatProvider::embeddings_response(std::string_view, nlohmann::json) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<nlohmann::json> OpenAiCompatProvider::parse_response(std::string_view, nlohmann::json) const {
  return std::unexpected(adapter_unavailable(name()));
}
GatewayResult<std::optional<std::string>> OpenAiCompatProvider::parse_stream_event(std::string_view,
                                                                                   std::string_view) const {
  return std::unexpected(adapter_unavailable(name()));
}

// Constructors and helpers

std::shared_ptr<OpenAiProvider> openai_provider_new(std::string api_key) {
  return std::make_shared<OpenAiProvider>(std::move(api_key), default_base_url("openai"));
}

std::shared_ptr<XaiProvider> xai_provider_new(std::string api_key) {
  return std::make_shared<XaiProvider>(std::move(api_key), default_base_url("xai"));
}

std::shared_ptr<OpenRouterProvider> openrouter_base_url(std::string api_key) {
  return std::make_shared<OpenRouterProvider>(std::move(api_key), default_base_url("openrouter"));
}

std::shared_ptr<OpenAiCompatProvider> compat_provider_new(std::string name, std::string base_url,
                                                          std::optional<std::string> api_key) {
  return std::make_shared<OpenAiCompatProvider>(std::move(name), std::move(base_url), std::move(api_key),
                                                model::WireFormat::openai_chat);
}

HeaderList json_request_headers(const OpenAiCompatProvider& engine) {
  HeaderList headers{{"Content-Type", "application/json"}};
  if (engine.api_key() && !engine.api_key()->empty()) headers.push_back({"Authorization", "Bearer " + *engine.api_key()});
  return headers;
}

OpenAiProvider openai_base_url(const OpenAiCompatProvider& engine) {
  std::string_view base = engine.base_url();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return OpenAiProvider(engine.api_key().value_or(std::string()), std::string(base));
}

}  // namespace corvane::providers
