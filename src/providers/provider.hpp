#pragma once
// The one interface through which the gateway talks to an upstream model service. A provider turns a canonical chat
// request into one prepared upstream call, turns the answer back into the canonical answer, translates streamed
// events, names the replay scope of what it returns and offers the media operations its upstream has. It never
// sends anything itself: the upstream client sends the prepared call.
//
// Implementations are immutable after construction, shared through std::shared_ptr and used from any thread at
// once; every operation is a pure function of the provider and its arguments.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/http_types.hpp"
#include "client/upstream_client.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "gateway/upstream_request.hpp"
#include "providers/chat_answer.hpp"
#include "providers/media.hpp"

namespace corvane::model {
struct ChatRequest;
}  // namespace corvane::model

namespace corvane::providers {

template <class T>
using GatewayResult = std::expected<T, gateway::GatewayError>;

// The provider's client-side extension member ("x-" + name) and the upstream body members it may not replace.
struct ExtensionDescriptor {
  std::optional<std::string> key;
  std::vector<std::string_view> identity_fields;     // identify the call (model, the conversation)
  std::vector<std::string_view> shape_fields;        // shape the answer (instructions, tools, output format)
  std::vector<std::string_view> token_limit_fields;  // bound the answer's length

  bool operator==(const ExtensionDescriptor&) const = default;
};

struct ItemLimits {
  std::uint64_t items = 8192;
  std::uint64_t bytes = 4194304;

  bool operator==(const ItemLimits&) const = default;
};

// What a provider hands to the stream translation to start one stream's state: its scope for the model and the
// standard retention limits.
struct StreamStateSeed {
  gateway::ReplayScope scope;
  gateway::RetentionLimits limits;
};

// The shared refusal texts.
inline constexpr std::string_view kNoImageGeneration = "provider does not support image generation";
inline constexpr std::string_view kNoTranscription = "provider does not support transcription";
inline constexpr std::string_view kNoSpeech = "provider does not support speech synthesis";

class Provider {
 public:
  virtual ~Provider() = default;

  // The operations in their fixed order; every implementation lists them in this order.
  virtual std::string_view name() const = 0;                                                          // 0
  virtual ExtensionDescriptor extension_descriptor() const;                                           // 1
  virtual gateway::ReplayScope scope_for_model(std::string_view model) const = 0;                     // 2
  virtual gateway::ReplayScope scope_for_request(std::string_view model,
                                                 const gateway::UpstreamRequest& request) const = 0;  // 3
  virtual GatewayResult<gateway::UpstreamRequest> build_request(std::string_view model,
                                                                const nlohmann::json& request) const = 0;  // 4
  // Borrows the provider, `model` and `request` until it completes: await it where they live. The default calls
  // build_request when first resumed and never waits.
  virtual boost::asio::awaitable<GatewayResult<gateway::UpstreamRequest>> build_request_async(
      std::string_view model, const nlohmann::json& request) const;  // 5
  virtual ItemLimits item_limits() const;                            // 6
  virtual GatewayResult<gateway::UpstreamRequest> embeddings_request(std::string_view model,
                                                                     const nlohmann::json& request) const = 0;  // 7
  virtual GatewayResult<nlohmann::json> embeddings_response(std::string_view model,
                                                            nlohmann::json answer) const = 0;  // 8
  virtual GatewayResult<gateway::UpstreamRequest> image_request(std::string_view model,
                                                                const nlohmann::json& request) const;  // 9
  virtual std::vector<TranscriptionModel> transcription_models() const;                    // 10
  virtual GatewayResult<TranscriptionUpload> transcription_request(std::string_view model,
                                                                   const TranscriptionRequest& request) const;  // 11
  virtual GatewayResult<Transcription> transcription_response(std::string_view model,
                                                              const TranscriptionRequest& request,
                                                              nlohmann::json answer) const;  // 12
  virtual GatewayResult<gateway::UpstreamRequest> speech_request(std::string_view model,
                                                                 const nlohmann::json& request) const;  // 13
  virtual GatewayResult<Speech> speech_response(std::string_view model, const nlohmann::json& request, Bytes audio,
                                                std::string_view content_type) const;  // 14
  virtual GatewayResult<ImageGeneration> image_response(std::string_view model,
                                                        nlohmann::json answer) const;  // 15
  // The canonical "chat.completion" answer.
  virtual GatewayResult<nlohmann::json> parse_response(std::string_view model, nlohmann::json answer) const = 0;  // 16
  virtual StreamStateSeed new_stream_state(std::string_view model) const = 0;                                    // 17
  // The canonical chunk text for one upstream event's data, or nothing when the event yields no chunk.
  virtual GatewayResult<std::optional<std::string>> parse_stream_event(std::string_view model,
                                                                       std::string_view data) const = 0;  // 18
  // build_request_async for a request the caller is done with. The default lends it to build_request_async; a
  // provider whose preparation starts from a copy of the request takes it instead. Borrows the provider and
  // `model` until it completes.
  virtual boost::asio::awaitable<GatewayResult<gateway::UpstreamRequest>> build_owned_request_async(
      std::string_view model, nlohmann::json request) const;  // 19
  // scope_for_model(model).wire, for a caller that needs only the wire. The default builds the scope; a provider
  // whose wire does not depend on the model answers without it.
  virtual model::WireFormat wire_for_model(std::string_view model) const;  // 20
  // A whole answer's text read straight into its typed form when it is of the common shape and parse_response
  // would make exactly that of it (its passes having nothing to do); null otherwise, and the text is then read
  // whole and parsed. The default reads nothing this way.
  virtual std::unique_ptr<PlainChatAnswer> read_plain_answer(std::string_view text) const;  // 21
  // build_owned_request_async's result when the provider builds without waiting, which then takes `request`;
  // nothing otherwise, and `request` is left as it was for the awaitable form. The default always defers.
  virtual std::optional<GatewayResult<gateway::UpstreamRequest>> build_owned_request_at_hand(
      std::string_view model, nlohmann::json& request) const;  // 22
  // The call of a whole answer for a typed request written straight from it, the body as text
  // (write_plain_chat_body's requests), when the provider writes such a call so: the call build_request would give
  // for its canonical JSON. Nothing otherwise, and the request takes the tree way. The default writes nothing.
  virtual std::optional<gateway::UpstreamRequest> written_chat_call(std::string_view model,
                                                                    const model::ChatRequest& request) const;  // 23
};

// The common shape of the scope operations: replay_scope for (name, model, wire), then with_account_key with the
// provider's base URL and credential.
gateway::ReplayScope keyed_scope(std::string_view name, std::string_view model, model::WireFormat wire,
                                 std::string_view base_url, std::optional<std::string_view> credential);

// The model a prepared request names: its body's "model" member when that is a JSON string, else `model`.
std::string_view request_model(std::string_view model, const gateway::UpstreamRequest& request);

// The standard seed: the provider's scope for the model and the default retention limits.
StreamStateSeed standard_stream_state(const Provider& provider, std::string_view model);

// ProviderError 400 "{name} has no embeddings API" / 502 "{name} returned an embeddings response but has no
// embeddings wire", for providers whose upstream has no embeddings API.
gateway::GatewayError no_embeddings_api(std::string_view name);
gateway::GatewayError no_embeddings_wire(std::string_view name);

}  // namespace corvane::providers
