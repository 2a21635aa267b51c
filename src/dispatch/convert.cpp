/*
 * Builds the JSON request for a provider from the parsed chat request and refuses one that breaks
 * a rule. The members are written first, then routing may replace the request, then the provider
 * is resolved from the resulting model, and last the request is checked for that provider and its
 * wire format. resolve_chat_request takes all these steps, chat_request_to_json keeps only the
 * JSON of its result, and unrouted_chat_request stops after the first step. fallback_requests
 * repeats the later steps for the candidate models, only to learn whether they pass.
 */
#include "dispatch/convert.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "json/lookup.hpp"
#include "model/message.hpp"
#include "model/shim_cache.hpp"
#include "reasoning/budget.hpp"
#include "streaming/toolcall/history_validation.hpp"

namespace corvane::dispatch {
namespace {

using gateway::GatewayError;
using nlohmann::json;
using providers::GatewayResult;

GatewayError admitted_field_error(std::string_view field) {
  return GatewayError::provider_error(400, fmt::format("{} cannot replace a field admitted from the proxy request", field));
}

// A cheap test that does not ask whose extension it is: true means only that the descriptor is
// worth building. A member such as "x-a": 1 does not count, since its value is no object.
bool has_extension_object(const json& request) {
  if (!request.is_object()) return false;
  for (const auto& [name, value] : request.get_ref<const json::object_t&>()) {
    if (value.is_object() && std::string_view(name).starts_with("x-")) return true;
  }
  return false;
}

// The members written from the request itself, before route resolution. `Request` is a const reference, or an
// rvalue whose messages are moved.
template <class Request>
GatewayResult<json> provider_request_members(Request&& request) {
  const json* extra = nullptr;
  if (request.provider_config) {
    const json& config = *request.provider_config;
    if (!config.is_object()) return std::unexpected(GatewayError::provider_error(400, "provider_config must be an object"));
    // Presence alone is refused, even with a null or an equal value, because the copy loop below
    // would write over both members.
    for (std::string_view name : {"model", "messages"})
      if (config.contains(name)) return std::unexpected(admitted_field_error(fmt::format("provider_config.{}", name)));
    extra = &config;
  }

  json out = json::object();
  out["model"] = request.model;
  // A const request is copied from. An rvalue gives its messages away, so the caller must not use
  // them afterwards; the other members are read without being moved in both cases.
  if constexpr (std::is_const_v<std::remove_reference_t<Request>>) {
    out["messages"] = model::messages_to_json(request.messages);
  } else {
    out["messages"] = model::messages_to_json(std::move(request.messages));
  }
  if (request.x_cache) out["x-cache"] = model::cache_policy_to_json(*request.x_cache);
  if (request.config) {
    // Only members that are set are written, so an unset one stays absent and does not become a
    // null.
    const model::Config& config = *request.config;
    if (config.max_tokens) out["max_tokens"] = *config.max_tokens;
    if (config.temperature) out["temperature"] = *config.temperature;
    if (config.top_p) out["top_p"] = *config.top_p;
    if (config.top_k) out["top_k"] = *config.top_k;
    if (config.stop) out["stop"] = *config.stop;
    if (config.reasoning_effort) out["reasoning_effort"] = *config.reasoning_effort;
    if (config.reasoning_mode) out["reasoning_mode"] = *config.reasoning_mode;
  }
  // provider_config overrides the admitted sampling and cache members; its model and messages were refused above,
  // so the request's own stay.
  if (extra != nullptr)
    for (const auto& [name, value] : extra->items()) out[name] = value;
  // Written after the copy loop, so these two win over members of the same name in
  // provider_config, which remain only when the request sets none. The sampling members go the
  // other way: a temperature of 0.2 in config and 0.9 in provider_config gives 0.9.
  if (request.x_shim) out["x-shim"] = model::shim_config_to_json(*request.x_shim);
  if (request.response_format) out["response_format"] = *request.response_format;
  return out;
}

}  // namespace

// For callers that have not worked out the wire format yet; it is asked of the provider for this
// model.
GatewayResult<json> check_provider_request(json request, const providers::Provider& provider, std::string_view model) {
  return check_request_for_wire(std::move(request), provider, provider.wire_for_model(model));
}

GatewayResult<json> check_request_for_wire(json request, const providers::Provider& provider, model::WireFormat wire) {
  // A plain request has no extension member, reasoning or tool call: every check below passes it.
  if (model::is_plain_chat_request(request)) return request;
  // An extension member is named "x-" + the provider's name: a request without an object so named needs no
  // descriptor, which costs a few allocations to build.
  if (has_extension_object(request)) {
    const providers::ExtensionDescriptor descriptor = provider.extension_descriptor();
    const json* extension = descriptor.key ? corvane::json::object_member(request, *descriptor.key) : nullptr;
    if (extension != nullptr && extension->is_object()) {
      // Presence counts here too: with the key "x-a" and an identity field "id", the member "x-a":
      // {"id": null} is refused, and the error names "x-a.id".
      for (std::string_view field : descriptor.identity_fields)
        if (extension->contains(field))
          return std::unexpected(admitted_field_error(fmt::format("{}.{}", *descriptor.key, field)));
    }
  }

  if (const json* messages = corvane::json::array_member(request, "messages")) {
    reasoning::ReasoningBudget budget;  // one budget for the whole request: 16 MiB, 16384 items
    for (const json& message : *messages)
      if (auto charged = reasoning::charge_message_reasoning(budget, message); !charged)
        return std::unexpected(std::move(charged.error()));
  }

  // Runs last and depends on the wire format, so the same history has to be checked again for a
  // provider with another one.
  if (auto history = streaming::toolcall::validate_request_tool_history(request, wire); !history)
    return std::unexpected(std::move(history.error()));
  return request;
}

GatewayResult<json> unrouted_chat_request(const model::ChatRequest& request) {
  return provider_request_members(request);
}

namespace {

// Takes the built members as a result, error included, so both overloads of resolve_chat_request
// share this one path.
GatewayResult<ResolvedChatRequest> resolve_members(const providers::ProviderRegistry& registry,
                                                   GatewayResult<json> built) {
  if (!built) return std::unexpected(std::move(built.error()));
  json out = std::move(*built);

  auto routed = providers::resolve_request_model(registry, out);
  if (!routed) return std::unexpected(std::move(routed.error()));
  // Without a replacement from routing the built request stands. The model is read only after this
  // step, since a replacement may name another one.
  if (*routed) out = std::move(**routed);

  const std::string* model = corvane::json::text_member(out, "model");
  if (model == nullptr) return std::unexpected(GatewayError::missing_model());
  auto resolved = providers::resolve_provider_ref(registry, *model);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The checks use this same value that is returned, so the caller's wire format cannot differ
  // from the one the request was checked for.
  const model::WireFormat wire = resolved->provider->wire_for_model(resolved->model);
  auto checked = check_request_for_wire(std::move(out), *resolved->provider, wire);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return ResolvedChatRequest{std::move(*checked), std::move(*resolved), wire};
}

}  // namespace

GatewayResult<ResolvedChatRequest> resolve_chat_request(const providers::ProviderRegistry& registry,
                                                        const model::ChatRequest& request) {
  return resolve_members(registry, provider_request_members(request));
}

GatewayResult<ResolvedChatRequest> resolve_chat_request(const providers::ProviderRegistry& registry,
                                                        model::ChatRequest&& request) {
  return resolve_members(registry, provider_request_members(std::move(request)));
}

GatewayResult<json> chat_request_to_json(const providers::ProviderRegistry& registry,
                                         const model::ChatRequest& request) {
  auto resolved = resolve_chat_request(registry, request);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->request);
}

// A candidate that cannot be routed or resolved is skipped, but one that resolves and fails its
// check refuses the whole request at once. When none resolves, the first candidate's error is
// returned: with "a" unknown and "b" resolving the call succeeds if "b" passes its check, and with
// both unknown it gives the error of "a". An empty list succeeds, as does a request that is no
// object.
std::expected<void, GatewayError> fallback_requests(const providers::ProviderRegistry& registry, const json& request,
                                                    std::span<const std::string> candidates) {
  if (!request.is_object()) return {};
  std::optional<GatewayError> first_unresolved;
  bool any_resolved = false;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const std::string& candidate = candidates[index];
    // Each candidate starts from the request as given, so what routing changed for one does not
    // reach the next.
    json copy = request;
    copy["model"] = candidate;
    auto routed = providers::resolve_request_model(registry, copy);
    if (!routed) {
      if (index == 0) first_unresolved = std::move(routed.error());
      continue;
    }
    if (*routed) copy = std::move(**routed);
    // Resolved from the candidate as written, as the dispatch loop will resolve it.
    auto resolved = providers::resolve_provider_ref(registry, candidate);
    if (!resolved) {
      if (index == 0) first_unresolved = std::move(resolved.error());
      continue;
    }
    any_resolved = true;
    auto checked = check_provider_request(std::move(copy), *resolved->provider, resolved->model);
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  if (!any_resolved && first_unresolved) return std::unexpected(std::move(*first_unresolved));
  return {};
}

}  // namespace corvane::dispatch
