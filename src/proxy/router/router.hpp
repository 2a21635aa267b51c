#pragma once
// The one HTTP application every proxy listener serves: the eight routes wrapped in the six request layers.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "dispatch/usage_log.hpp"
#include "providers/registry.hpp"
#include "proxy/server/service.hpp"
#include "proxy/state/proxy_state.hpp"

namespace corvane::proxy::router {

// Whether requests must name this machine as their Host (a proxy only this machine should reach).
enum class HostRule : bool { Any, LocalOnly };

// The routes and layers over `state`, from outermost: host check (under HostRule::LocalOnly), origin check, CORS,
// admission, receipt store, body limits, wire layer. The trusted origins (their warning printed here), both
// lifetimes and the receipt store are read from the environment once, now. Never fails: unusable settings fall
// back to their defaults.
server::Service proxy_routes(std::shared_ptr<const ProxyState> state, HostRule host_rule = HostRule::Any);

// Builds the shared state from the registry and the optional request log (its semaphores on `ex`), then the
// router over it. Called once per server start.
server::Service build_router(providers::ProviderRegistry registry, std::shared_ptr<dispatch::UsageLog> usage_log,
                             boost::asio::any_io_executor ex, HostRule host_rule);

}  // namespace corvane::proxy::router
