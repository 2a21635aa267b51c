#pragma once
// The innermost layer's slot: the client wire layer over the proxy state's provider registry. A POST to a dialect
// path is converted into the native chat request; every other request passes it untouched.
#include <memory>

#include "proxy/server/service.hpp"
#include "proxy/state/proxy_state.hpp"

namespace corvane::proxy::router {

// `wire::native_wire_layer` with the registry of `state` (none without a state), its jobs on the wire's pool.
server::Layer wire_layer(std::shared_ptr<const ProxyState> state);

}  // namespace corvane::proxy::router
