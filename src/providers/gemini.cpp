/*
 * Connects the provider interface to the free functions that do the Gemini conversions. Methods
 * whose conversion needs the provider pass *this along, and an error comes back through the result
 * unchanged. Whole answers arrive by value and are moved on, except in parse_response, which keeps
 * its own until the parser has finished with it.
 */
#include "providers/gemini.hpp"

#include <utility>

#include "json/dispose.hpp"
#include "providers/base_url.hpp"
#include "providers/gemini_answer.hpp"
#include "providers/gemini_embeddings.hpp"
#include "providers/gemini_images.hpp"
#include "providers/gemini_request.hpp"

namespace corvane::providers {

using gateway::UpstreamRequest;

ExtensionDescriptor GeminiProvider::extension_descriptor() const {
  return {"x-gemini", {"contents"}, {"systemInstruction", "tools", "toolConfig", "thinkingConfig"}, {}};
}
GatewayResult<UpstreamRequest> GeminiProvider::build_request(std::string_view model,
                                                             const nlohmann::json& request) const {
  return gemini_build_request(*this, model, request);
}
GatewayResult<UpstreamRequest> GeminiProvider::embeddings_request(std::string_view model,
                                                                  const nlohmann::json& request) const {
  return gemini_embeddings_request(*this, model, request);
}
GatewayResult<nlohmann::json> GeminiProvider::embeddings_response(std::string_view, nlohmann::json answer) const {
  return gemini_embeddings_response(std::move(answer));
}
GatewayResult<UpstreamRequest> GeminiProvider::image_request(std::string_view model,
                                                             const nlohmann::json& request) const {
  return gemini_image_request(*this, model, request);
}
GatewayResult<ImageGeneration> GeminiProvider::image_response(std::string_view model, nlohmann::json answer) const {
  return gemini_image_response(model, std::move(answer));
}
// The parser only borrows the answer and builds a new value from it, so disposal has to wait until
// it returns. A failed parse disposes of the answer too.
GatewayResult<nlohmann::json> GeminiProvider::parse_response(std::string_view model, nlohmann::json answer) const {
  auto parsed = gemini_parse_response(*this, model, answer);
  json::dispose(answer);  // the upstream's own form, converted: freed bottom-up
  return parsed;
}
// Nothing is carried from one event to the next here: each payload is converted from the model and
// its own data. An empty optional means the event gives no chunk, which is no error.
GatewayResult<std::optional<std::string>> GeminiProvider::parse_stream_event(std::string_view model,
                                                                             std::string_view data) const {
  return gemini_parse_stream_event(*this, model, data);
}

std::shared_ptr<GeminiProvider> gemini_provider_new(std::string api_key) {
  return std::make_shared<GeminiProvider>(std::move(api_key), default_base_url("gemini"));
}

}  // namespace corvane::providers
