/*
 * Assembles the proxy's service: settings are read from the environment, the routes are bound to
 * the shared state, and the table is then wrapped layer by layer. A request travels the layers in
 * the reverse of the order in which they are applied, and its answer travels back the other way.
 * Any layer may answer by itself, in which case nothing further in sees the request.
 */
#include "proxy/router/router.hpp"

#include <string>
#include <utility>
#include <vector>

#include "proxy/body_limits.hpp"
#include "proxy/handlers/chat_entry_calls.hpp"
#include "proxy/handlers/chat_handlers.hpp"
#include "proxy/handlers/info_handlers.hpp"
#include "proxy/lifetime/admission.hpp"
#include "proxy/lifetime/env_duration.hpp"
#include "proxy/origin/cors.hpp"
#include "proxy/origin/host_check.hpp"
#include "proxy/origin/origin_check.hpp"
#include "proxy/origin/trusted_origins.hpp"
#include "proxy/router/receipt_layer.hpp"
#include "proxy/router/route_table.hpp"
#include "proxy/router/wire_layer.hpp"
#include "receipts/store.hpp"

namespace corvane::proxy::router {
namespace {

using server::Request;
using server::Response;
using StatePtr = std::shared_ptr<const ProxyState>;

// The handlers' arguments move into their frames; the state is the route's own, which lives as long as the service.
boost::asio::awaitable<Response> chat_route(const StatePtr& state, Request&& request) {
  return handlers::chat_handler(state, std::move(request), handlers::fallback_entry());
}

boost::asio::awaitable<Response> chat_stream_route(const StatePtr& state, Request&& request) {
  return handlers::chat_stream_handler(state, std::move(request), handlers::stream_dispatch_entry());
}

// The state is taken by value because an awaitable does not start until it is awaited; the
// coroutine's frame then owns its own reference to the state. The same holds for the health route.
boost::asio::awaitable<Response> models_route(StatePtr state) { co_return handlers::models_handler(*state); }

boost::asio::awaitable<Response> health_route(StatePtr state) { co_return handlers::health_handler(*state); }

// A plain function, not a coroutine: it drops the request and copies the state pointer into the
// coroutine it returns.
boost::asio::awaitable<Response> models_call(const StatePtr& state, Request&&) { return models_route(state); }

boost::asio::awaitable<Response> health_call(const StatePtr& state, Request&&) { return health_route(state); }

using RouteBody = boost::asio::awaitable<Response> (*)(const StatePtr&, Request&&);

// Each route's handler keeps its own copy of the state pointer, so the state lives as long as the
// service does. The body is a bare function pointer and can capture nothing.
Route route(std::string method, std::string path, const StatePtr& state, RouteBody body) {
  return Route{std::move(method), std::move(path),
               [state, body](Request&& request) { return body(state, std::move(request)); }};
}

}  // namespace

server::Service proxy_routes(StatePtr state, HostRule host_rule) {
  // Read once and passed to the CORS, origin and host layers, so that they all work from the same
  // list.
  const origin::TrustedOrigins origins = origin::trusted_origins_from_env();
  AdmissionState admission;
  admission.unary_timeout = env_duration_ms("CORVANE_PROXY_UNARY_TIMEOUT_MS", kDefaultUnaryTimeoutSecs);
  admission.stream_timeout = env_duration_ms("CORVANE_PROXY_STREAM_TIMEOUT_MS", kDefaultStreamTimeoutSecs);
  receipts::DefaultReceiptStore store = receipts::receipt_store_from_env();
  admission.limits = state->dispatch.limits;

  std::vector<Route> routes;
  // No pattern here or below overlaps another, so their order does not affect which route is
  // chosen. An overlapping pattern added later would make it matter, as the first match wins.
  for (const char* path : {"/v1/chat", "/v1/chat/completions", "/v1/messages", "/v1/responses",
                           "/v1beta/models/{*rest}"}) {
    routes.push_back(route("POST", path, state, chat_route));
  }
  routes.push_back(route("POST", "/v1/chat/stream", state, chat_stream_route));
  routes.push_back(route("GET", "/v1/models", state, models_call));
  routes.push_back(route("GET", "/health", state, health_call));

  // Innermost first.
  server::Service service = route_table(std::move(routes));
  service = wire_layer(state)(std::move(service));
  service = native_body_limits(std::move(service));
  service = receipt_layer(std::move(store))(std::move(service));
  // Sits inside CORS, so an answer made by admission still passes through the CORS layer on its
  // way out, and outside the receipt layer, so admission runs before a store is attached.
  service = admission_layer(std::move(admission))(std::move(service));
  service = origin::cors_layer(origins)(std::move(service));
  service = origin::origin_check(origins)(std::move(service));
  if (host_rule == HostRule::LocalOnly) service = origin::host_check(origins)(std::move(service));
  return service;
}

server::Service build_router(providers::ProviderRegistry registry, std::shared_ptr<dispatch::UsageLog> usage_log,
                             boost::asio::any_io_executor ex, HostRule host_rule) {
  return proxy_routes(proxy_state_new(std::move(registry), std::move(usage_log), std::move(ex)), host_rule);
}

}  // namespace corvane::proxy::router
