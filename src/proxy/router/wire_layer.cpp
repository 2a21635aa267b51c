#include "proxy/router/wire_layer.hpp"

#include <utility>

#include "proxy/wire/job_pool.hpp"
#include "proxy/wire/layer.hpp"

namespace corvane::proxy::router {

server::Layer wire_layer(std::shared_ptr<const ProxyState> state) {
  std::shared_ptr<const providers::ProviderRegistry> registry = state ? state->dispatch.registry : nullptr;
  return wire::native_wire_layer(std::move(registry), wire::wire_job_pool());
}

}  // namespace corvane::proxy::router
