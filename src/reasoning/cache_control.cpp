/*
 * Reads the prompt-cache policy from `x-cache` and carries its key over to the Responses wire.
 * Each apply step reads the policy anew from the request it is given, so a policy that does not
 * read fails in either step and on every wire.
 */
#include "reasoning/cache_control.hpp"

#include <utility>

#include "json/lookup.hpp"

namespace corvane::reasoning {

using gateway::GatewayError;
using Json = nlohmann::json;

std::expected<std::optional<model::CachePolicy>, GatewayError> read_cache_policy(const Json& request) {
  const Json* member = json::object_member(request, "x-cache");
  if (member == nullptr) return std::nullopt;
  auto policy = model::cache_policy_from_json(*member);
  if (!policy) {
    return std::unexpected(GatewayError::provider_error(
        400, "invalid x-cache: expected segments with message indices and static/session/turn stability"));
  }
  return std::move(*policy);
}

// The segments change nothing here; this step only refuses a policy that does not read.
std::expected<Json, GatewayError> apply_cache_segments(Json request, model::WireFormat) {
  if (auto policy = read_cache_policy(request); !policy) return std::unexpected(std::move(policy.error()));
  return request;
}

std::expected<void, GatewayError> apply_cache_policy(const Json& request, Json& body, model::WireFormat wire) {
  auto policy = read_cache_policy(request);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // Runs before the early exit, so the body loses the member even when the request has no policy.
  if (body.is_object()) body.erase("x-cache");
  if (!*policy) return {};
  if (wire == model::WireFormat::openai_responses && (*policy)->key && body.is_object()) {
    body["prompt_cache_key"] = *(*policy)->key;
  }
  return {};
}

}  // namespace corvane::reasoning
