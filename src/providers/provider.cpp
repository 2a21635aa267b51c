/*
 * Supplies the defaults a provider inherits when its upstream lacks an operation, plus small
 * helpers that concrete providers share. The build operations chain: the owned form lends its
 * request to the async form, which calls the synchronous build_request, so a provider that
 * overrides just build_request gets all three. The media defaults refuse with a 400, and the
 * optional fast paths return an empty result that sends the caller down the general path.
 */
#include "providers/provider.hpp"

#include <fmt/format.h>

#include "json/lookup.hpp"

namespace corvane::providers {

using gateway::GatewayError;
using gateway::replay_scope;
using gateway::ReplayScope;
using gateway::RetentionLimits;
using gateway::UpstreamRequest;
using gateway::with_account_key;

namespace {

GatewayError refusal(std::string_view text) { return GatewayError::provider_error(400, std::string(text)); }

}  // namespace

ExtensionDescriptor Provider::extension_descriptor() const { return {}; }

// As a coroutine it keeps references, not copies: build_request runs at the first resume, so
// `model` and `request` must still be alive then and not merely at the call.
boost::asio::awaitable<GatewayResult<UpstreamRequest>> Provider::build_request_async(
    std::string_view model, const nlohmann::json& request) const {
  co_return build_request(model, request);
}

ItemLimits Provider::item_limits() const { return {}; }

GatewayResult<UpstreamRequest> Provider::image_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(refusal(kNoImageGeneration));
}

std::vector<TranscriptionModel> Provider::transcription_models() const { return {}; }

GatewayResult<TranscriptionUpload> Provider::transcription_request(std::string_view,
                                                                   const TranscriptionRequest&) const {
  return std::unexpected(refusal(kNoTranscription));
}

GatewayResult<Transcription> Provider::transcription_response(std::string_view, const TranscriptionRequest&,
                                                              nlohmann::json) const {
  return std::unexpected(refusal(kNoTranscription));
}

GatewayResult<UpstreamRequest> Provider::speech_request(std::string_view, const nlohmann::json&) const {
  return std::unexpected(refusal(kNoSpeech));
}

GatewayResult<Speech> Provider::speech_response(std::string_view, const nlohmann::json&, Bytes,
                                                std::string_view) const {
  return std::unexpected(refusal(kNoSpeech));
}

GatewayResult<ImageGeneration> Provider::image_response(std::string_view, nlohmann::json) const {
  return std::unexpected(refusal(kNoImageGeneration));
}

// `request` is taken by value and so lives in this coroutine's frame. That keeps the reference
// lent to build_request_async valid across the co_await, even when the override it reaches does
// suspend.
boost::asio::awaitable<GatewayResult<UpstreamRequest>> Provider::build_owned_request_async(
    std::string_view model, nlohmann::json request) const {
  auto building = build_request_async(model, request);
  auto built = co_await std::move(building);
  co_return built;
}

model::WireFormat Provider::wire_for_model(std::string_view model) const { return scope_for_model(model).wire; }
std::unique_ptr<PlainChatAnswer> Provider::read_plain_answer(std::string_view) const { return nullptr; }
std::optional<GatewayResult<UpstreamRequest>> Provider::build_owned_request_at_hand(std::string_view,
                                                                                    nlohmann::json&) const {
  // The request comes in as a mutable reference, so returning nothing carries a duty: it must not
  // have been moved from, because the caller goes on to use it.
  return std::nullopt;
}
std::optional<UpstreamRequest> Provider::written_chat_call(std::string_view, const model::ChatRequest&) const {
  return std::nullopt;
}

ReplayScope keyed_scope(std::string_view name, std::string_view model, model::WireFormat wire,
                        std::string_view base_url, std::optional<std::string_view> credential) {
  return with_account_key(replay_scope(name, model, wire), base_url, credential);
}

std::string_view request_model(std::string_view model, const UpstreamRequest& request) {
  // The result is a view into the request's body or into the caller's `model`, so it must not
  // outlive either of them. A "model" member that is not a string is passed over.
  if (const std::string* named = json::text_member(request.body, "model")) return *named;
  return model;
}

StreamStateSeed standard_stream_state(const Provider& provider, std::string_view model) {
  return StreamStateSeed{provider.scope_for_model(model), RetentionLimits{}};
}

GatewayError no_embeddings_api(std::string_view name) {
  return GatewayError::provider_error(400, fmt::format("{} has no embeddings API", name));
}

GatewayError no_embeddings_wire(std::string_view name) {
  return GatewayError::provider_error(502, fmt::format("{} returned an embeddings response but has no embeddings wire", name));
}

}  // namespace corvane::providers
