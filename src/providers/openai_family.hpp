#pragma once
// Provider records of the OpenAI family: OpenAI itself, xAI, OpenRouter and OpenAI-compatible local engines.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/keyed_provider.hpp"

namespace corvane::providers {

class OpenAiProvider : public KeyedProvider {
 public:
  OpenAiProvider(std::string api_key, std::string base_url) : KeyedProvider(std::move(api_key), std::move(base_url)) {}
  model::WireFormat wire() const noexcept override { return model::WireFormat::openai_responses; }

  std::string_view name() const override { return "openai"; }
  ExtensionDescriptor extension_descriptor() const override;
  GatewayResult<gateway::UpstreamRequest> build_request(std::string_view model,
                                                        const nlohmann::json& request) const override;
  ItemLimits item_limits() const override { return {2048, 1048576}; }
  GatewayResult<gateway::UpstreamRequest> embeddings_request(std::string_view model,
                                                             const nlohmann::json& request) const override;
  GatewayResult<nlohmann::json> embeddings_response(std::string_view model, nlohmann::json answer) const override;
  std::vector<TranscriptionModel> transcription_models() const override;
  GatewayResult<TranscriptionUpload> transcription_request(std::string_view model,
                                                           const TranscriptionRequest& request) const override;
  GatewayResult<Transcription> transcription_response(std::string_view model, const TranscriptionRequest& request,
                                                      nlohmann::json answer) const override;
  GatewayResult<gateway::UpstreamRequest> speech_request(std::string_view model,
                                                         const nlohmann::json& request) const override;
  GatewayResult<Speech> speech_response(std::string_view model, const nlohmann::json& request, Bytes audio,
                                        std::string_view content_type) const override;
  GatewayResult<gateway::UpstreamRequest> image_request(std::string_view model,
                                                        const nlohmann::json& request) const override;
  GatewayResult<ImageGeneration> image_response(std::string_view model, nlohmann::json answer) const override;
  GatewayResult<nlohmann::json> parse_response(std::string_view model, nlohmann::json answer) const override;
  GatewayResult<std::optional<std::string>> parse_stream_event(std::string_view model,
                                                               std::string_view data) const override;
};

class XaiProvider : public KeyedProvider {
 public:
  XaiProvider(std::string api_key, std::string base_url) : KeyedProvider(std::move(api_key), std::move(base_url)) {}
  model::WireFormat wire() const noexcept override { return model::WireFormat::openai_responses; }

  std::string_view name() const override { return "xai"; }
  GatewayResult<gateway::UpstreamRequest> build_request(std::string_view model,
                                                        const nlohmann::json& request) const override;
  GatewayResult<gateway::UpstreamRequest> embeddings_request(std::string_view model,
                                                             const nlohmann::json& request) const override;
  GatewayResult<nlohmann::json> embeddings_response(std::string_view model, nlohmann::json answer) const override;
  GatewayResult<nlohmann::json> parse_response(std::string_view model, nlohmann::json answer) const override;
  GatewayResult<std::optional<std::string>> parse_stream_event(std::string_view model,
                                                               std::string_view data) const override;
};

class OpenRouterProvider : public KeyedProvider {
 public:
  OpenRouterProvider(std::string api_key, std::string base_url)
      : KeyedProvider(std::move(api_key), std::move(base_url)) {}
  model::WireFormat wire() const noexcept override { return model::WireFormat::openai_chat; }

  std::string_view name() const override { return "openrouter"; }
  ExtensionDescriptor extension_descriptor() const override;
  GatewayResult<gateway::UpstreamRequest> build_request(std::string_view model,
                                                        const nlohmann::json& request) const override;
  GatewayResult<gateway::UpstreamRequest> embeddings_request(std::string_view model,
                                                             const nlohmann::json& request) const override;
  GatewayResult<nlohmann::json> embeddings_response(std::string_view model, nlohmann::json answer) const override;
  std::vector<TranscriptionModel> transcription_models() const override;
  GatewayResult<TranscriptionUpload> transcription_request(std::string_view model,
                                                           const TranscriptionRequest& request) const override;
  GatewayResult<Transcription> transcription_response(std::string_view model, const TranscriptionRequest& request,
                                                      nlohmann::json answer) const override;
  GatewayResult<nlohmann::json> parse_response(std::string_view model, nlohmann::json answer) const override;
  GatewayResult<std::optional<std::string>> parse_stream_event(std::string_view model,
                                                               std::string_view data) const override;
};

// A local engine speaking the OpenAI API on the Responses or the Chat Completions wire.
class OpenAiCompatProvider : public KeyedProvider {
 public:
  OpenAiCompatProvider(std::string name, std::string base_url, std::optional<std::string> api_key,
                       model::WireFormat wire)
      : KeyedProvider(std::move(api_key), std::move(base_url)), name_(std::move(name)), wire_(wire),
        json_headers_(make_json_headers(this->api_key())) {}
  model::WireFormat wire() const noexcept override { return wire_; }
  // The headers of every JSON request (json_request_headers), made once: they depend on the credential only.
  const gateway::HeaderList& json_headers() const noexcept { return json_headers_; }

  std::string_view name() const override { return name_; }
  ExtensionDescriptor extension_descriptor() const override;
  GatewayResult<gateway::UpstreamRequest> build_request(std::string_view model,
                                                        const nlohmann::json& request) const override;
  GatewayResult<gateway::UpstreamRequest> embeddings_request(std::string_view model,
                                                             const nlohmann::json& request) const override;
  GatewayResult<nlohmann::json> embeddings_response(std::string_view model, nlohmann::json answer) const override;
  GatewayResult<nlohmann::json> parse_response(std::string_view model, nlohmann::json answer) const override;
  GatewayResult<std::optional<std::string>> parse_stream_event(std::string_view model,
                                                               std::string_view data) const override;
  boost::asio::awaitable<GatewayResult<gateway::UpstreamRequest>> build_owned_request_async(
      std::string_view model, nlohmann::json request) const override;
  std::optional<GatewayResult<gateway::UpstreamRequest>> build_owned_request_at_hand(
      std::string_view model, nlohmann::json& request) const override;
  std::unique_ptr<PlainChatAnswer> read_plain_answer(std::string_view text) const override;
  std::optional<gateway::UpstreamRequest> written_chat_call(std::string_view model,
                                                            const model::ChatRequest& request) const override;

 private:
  static gateway::HeaderList make_json_headers(const std::optional<std::string>& api_key);

  std::string name_;
  model::WireFormat wire_;
  gateway::HeaderList json_headers_;  // holds the credential: never logged or shown
};

// Records with the default base, for reading streamed answers.
std::shared_ptr<OpenAiProvider> openai_provider_new(std::string api_key);
std::shared_ptr<XaiProvider> xai_provider_new(std::string api_key);
std::shared_ptr<OpenRouterProvider> openrouter_base_url(std::string api_key);
inline std::shared_ptr<OpenRouterProvider> openrouter_provider_new(std::string api_key) {
  return openrouter_base_url(std::move(api_key));
}
// Always on the chat wire, whatever the engine's configured wire.
std::shared_ptr<OpenAiCompatProvider> compat_provider_new(std::string name, std::string base_url,
                                                          std::optional<std::string> api_key);

// The engine's operations on its wire: the Responses wire through the OpenAI builder, answer parser and stream
// converter (the engine's extension merged into `x-openai`, its values winning), the chat wire through the shared
// Chat Completions body (the extension's members written into the body). URLs use the base without trailing "/".
GatewayResult<gateway::UpstreamRequest> compat_build_request(const OpenAiCompatProvider& engine,
                                                             std::string_view model, const nlohmann::json& request);
// The same on a request the caller is done with, rewritten in place of a copy.
GatewayResult<gateway::UpstreamRequest> compat_build_request(const OpenAiCompatProvider& engine,
                                                             std::string_view model, nlohmann::json&& request);
GatewayResult<nlohmann::json> compat_parse_response(const OpenAiCompatProvider& engine, std::string_view model,
                                                    nlohmann::json answer);
GatewayResult<std::optional<std::string>> compat_parse_stream_event(const OpenAiCompatProvider& engine,
                                                                    std::string_view model, std::string_view data);

// OpenRouter: the shared Chat Completions body with its reasoning effort, its `x-openrouter` members (the title
// and referer as headers, every other member into the body) and `transforms` [] by default, posted to the base as
// stored + "/chat/completions". A header value holding a control byte other than tab is refused (400).
GatewayResult<gateway::UpstreamRequest> openrouter_build_request(const OpenRouterProvider& provider,
                                                                 std::string_view model,
                                                                 const nlohmann::json& request);
// The chat answer as sent, its error reported, its usage normalised, its reasoning and calls carried over.
GatewayResult<nlohmann::json> openrouter_parse_response(const OpenRouterProvider& provider, std::string_view model,
                                                        nlohmann::json answer);

// One chunk of a Chat Completions stream as sent, its usage object normalised, then the reasoning pass. Data over
// the stream budget is the Stream error "upstream JSON exceeds complexity limit"; other data that is not JSON
// gives nothing.
GatewayResult<std::optional<std::string>> chat_wire_stream_event(const Provider& provider, std::string_view model,
                                                                 std::string_view data);
// The same for an event already read under the stream budget (as its compact text would read).
GatewayResult<std::optional<std::string>> chat_wire_stream_value(const Provider& provider, std::string_view model,
                                                                 const nlohmann::json& event);

// ("Content-Type", "application/json"), then ("Authorization", "Bearer " + key) when the engine has a non-empty key.
gateway::HeaderList json_request_headers(const OpenAiCompatProvider& engine);

// The OpenAI record through which an engine on the Responses wire uses the OpenAI operations: the engine's key (or
// empty text) and its base URL without trailing "/" (never the default OpenAI base).
OpenAiProvider openai_base_url(const OpenAiCompatProvider& engine);

}  // namespace corvane::providers
