#pragma once
// The native chat conversions: a ChatRequest becomes the provider request JSON every adapter's build_request is
// given (checked against the provider it is bound for), a canonical "chat.completion" answer becomes the native
// ChatResponse, one canonical stream chunk becomes native stream events, and the configured providers become the
// model list. Plain functions without state; the registry and the catalogue are only read.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/chunk_value_stream.hpp"
#include "gateway/gateway_error.hpp"
#include "model/chat_request.hpp"
#include "model/native_answer.hpp"
#include "model/stream_event.hpp"
#include "model/usage.hpp"
#include "providers/provider.hpp"
#include "providers/registry.hpp"

namespace corvane::dispatch {

// The provider request JSON of `request`: model, messages, x-cache, the config members, every provider_config member,
// x-shim and response_format, each later one replacing an earlier one of the same name (never stream or fallback);
// a named route's model and members; then check_provider_request for the provider the model resolves to.
// ProviderError 400 "provider_config must be an object" and "provider_config.{model|messages} cannot replace a
// field admitted from the proxy request"; MissingModel; the errors of route and provider resolution.
providers::GatewayResult<nlohmann::json> chat_request_to_json(const providers::ProviderRegistry& registry,
                                                              const model::ChatRequest& request);

// chat_request_to_json together with the provider and model its "model" member resolved to, for a caller that
// goes on to send it there.
struct ResolvedChatRequest {
  nlohmann::json request;
  providers::ResolvedProviderRef target;
  model::WireFormat wire = model::WireFormat::openai_chat;  // of the provider's scope for the target model
};
providers::GatewayResult<ResolvedChatRequest> resolve_chat_request(const providers::ProviderRegistry& registry,
                                                                  const model::ChatRequest& request);
// The same for a request the caller is done with: its messages move into the JSON instead of being copied, and
// are gone from `request` afterwards.
providers::GatewayResult<ResolvedChatRequest> resolve_chat_request(const providers::ProviderRegistry& registry,
                                                                  model::ChatRequest&& request);

// The request unchanged, or 400 "{key}.{field} cannot replace a field admitted from the proxy request" when the
// provider's extension object holds one of its identity fields, or the error of the request's reasoning metadata
// budget or of its tool-call history for the provider's wire.
providers::GatewayResult<nlohmann::json> check_provider_request(nlohmann::json request,
                                                                const providers::Provider& provider,
                                                                std::string_view model);
// The same for a caller that already knows the wire of the provider's scope for the model.
providers::GatewayResult<nlohmann::json> check_request_for_wire(nlohmann::json request,
                                                                const providers::Provider& provider,
                                                                model::WireFormat wire);

// The provider request members of `request` as chat_request_to_json writes them, before any route is applied or
// model resolved: the request a fallback run starts from, routing each candidate on its own. Only the
// provider_config errors of chat_request_to_json.
providers::GatewayResult<nlohmann::json> unrouted_chat_request(const model::ChatRequest& request);

// Checks the unrouted request as each candidate (the first model included) would send it, in order, before
// anything is sent. Candidates whose route or provider cannot be resolved are left to the dispatch loop; the first
// failing check is the error. When no candidate resolves, the error is the first candidate's resolution error.
std::expected<void, gateway::GatewayError> fallback_requests(const providers::ProviderRegistry& registry,
                                                             const nlohmann::json& request,
                                                             std::span<const std::string> candidates);

// A usage object of the chat dialect as the native Usage; members that are no non-negative integer count as absent.
model::Usage chat_usage_from_json(const nlohmann::json& usage);

// The native answer of a canonical "chat.completion" answer (its first choice). Never fails: missing or mistyped
// members take their defaults; a missing id becomes "chat_" + 32 hex digits of a new random UUID.
model::ChatResponse chat_response_from_json(const nlohmann::json& answer, std::string_view provider,
                                            std::uint64_t latency_ms);
// The same from an answer the caller is done with: its texts and values move into the native answer.
model::ChatResponse chat_response_from_json(nlohmann::json&& answer, std::string_view provider,
                                            std::uint64_t latency_ms);
// The same from the typed form of a common answer: what chat_response_from_json gives for its canonical answer.
model::ChatResponse chat_response_from_plain(providers::PlainChatAnswer&& answer, std::string_view provider,
                                             std::uint64_t latency_ms);

// The built-in models of the named providers, in table order, each dated by the catalogue's release date.
model::ModelsList build_models_list(std::span<const std::string_view> providers);

// The native events one canonical chunk's data text carries, in order: reasoning, content, refusal as content,
// tool calls, usage, done; or one error event for an error chunk or a chunk over the stream JSON budget
// ("stream JSON exceeds complexity limit"). Other text that is no JSON ("[DONE]") gives none.
std::vector<model::StreamEvent> stream_events_from_chunk(std::string_view data);
// The same from the value the chunk text reads back as (the text read under the stream budget), spent on them.
std::vector<model::StreamEvent> stream_events_from_chunk_value(nlohmann::json chunk);
// The same for a chunk held as a typed text delta, appended to `out`: its text as content when it is not empty and
// its choice is the one native events follow (index 0), else nothing.
void append_text_delta_events(TextDeltaChunk&& chunk, std::vector<model::StreamEvent>& out);
// Whether such a chunk gives that one content event.
bool text_delta_gives_content(const TextDeltaChunk& chunk);

}  // namespace corvane::dispatch
