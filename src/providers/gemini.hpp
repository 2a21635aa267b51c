/*
 * Declares the class that speaks to Gemini for the gateway, and a factory for it. Chat, embeddings
 * and images each pair a method that builds the request with one that converts the answer, and
 * streamed chat payloads have a parser of their own. The key and base URL go to the base class; no
 * fields are added here.
 */
#pragma once
// The Gemini provider record: the generateContent request builder, its answer and stream parsers, embeddings and
// image generation.
#include <memory>
#include <string>

#include "providers/keyed_provider.hpp"

namespace corvane::providers {

class GeminiProvider : public KeyedProvider {
 public:
  // Takes the base URL as given; gemini_provider_new is the way to get the default one.
  GeminiProvider(std::string api_key, std::string base_url) : KeyedProvider(std::move(api_key), std::move(base_url)) {}
  model::WireFormat wire() const noexcept override { return model::WireFormat::google_generate_content; }

  std::string_view name() const override { return "gemini"; }
  ExtensionDescriptor extension_descriptor() const override;
  GatewayResult<gateway::UpstreamRequest> build_request(std::string_view model,
                                                        const nlohmann::json& request) const override;
  GatewayResult<gateway::UpstreamRequest> embeddings_request(std::string_view model,
                                                             const nlohmann::json& request) const override;
  GatewayResult<nlohmann::json> embeddings_response(std::string_view model, nlohmann::json answer) const override;
  GatewayResult<gateway::UpstreamRequest> image_request(std::string_view model,
                                                        const nlohmann::json& request) const override;
  GatewayResult<ImageGeneration> image_response(std::string_view model, nlohmann::json answer) const override;
  // Uses up its copy of the answer: the implementation frees it once the parser returns.
  GatewayResult<nlohmann::json> parse_response(std::string_view model, nlohmann::json answer) const override;
  GatewayResult<std::optional<std::string>> parse_stream_event(std::string_view model,
                                                               std::string_view data) const override;
};

// With the default Gemini base.
std::shared_ptr<GeminiProvider> gemini_provider_new(std::string api_key);

}  // namespace corvane::providers
