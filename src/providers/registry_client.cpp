/*
 * Hands callers an upstream client bound to the registry's breaker, moving the client's own error
 * text into a gateway error on failure.
 */
#include "providers/registry_client.hpp"

#include <utility>

namespace corvane::providers {

std::expected<client::UpstreamClient, gateway::GatewayError> client_for_config(const ProviderRegistry& registry) {
  auto client = client::client_for_breaker(registry.breaker);
  if (!client) return std::unexpected(gateway::GatewayError::provider_error(500, std::move(client.error())));
  return std::move(*client);
}

}  // namespace corvane::providers
