#pragma once
// The upstream client a request or a chat turn sends with: the process-wide shared client carrying the registry's
// circuit breaker. Asking costs two reference counts and a copy of plain values.
#include <expected>

#include "client/upstream_client.hpp"
#include "gateway/gateway_error.hpp"
#include "providers/registry.hpp"

namespace corvane::providers {

// A copy of the shared client whose breaker is the registry's (the shared instance keeps none). Every registry is
// built with the shared-client switch on; one with it off gets the same shared client, since nothing here owns an
// executor to build another on. The only failure is a shared client that was never started or failed to build:
// 500 with the client's own text ("failed to build HTTP client: ...").
std::expected<client::UpstreamClient, gateway::GatewayError> client_for_config(const ProviderRegistry& registry);

}  // namespace corvane::providers
