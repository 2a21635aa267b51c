#pragma once
// GET "/v1/models" and GET "/health": answers built from the registry alone, whatever the state of the upstreams.
#include "proxy/server/service.hpp"
#include "proxy/state/proxy_state.hpp"

namespace corvane::proxy::handlers {

// 200 "application/json": {"object":"list","data":[...],"models":[...]}, the built-in models of the registered
// providers in table order.
server::Response models_handler(const ProxyState& state);

// 200 "application/json": {"status":"ok","providers":[...]}, every registered provider name once, sorted.
server::Response health_handler(const ProxyState& state);

}  // namespace corvane::proxy::handlers
