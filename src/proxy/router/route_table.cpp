/*
 * Hands a request to the first route, in table order, whose path and method both fit. When none
 * does, a second pass gathers the methods of the routes whose path alone fits, and an empty result
 * there is what tells 404 from 405.
 */
#include "proxy/router/route_table.hpp"

#include <memory>
#include <string_view>
#include <utility>

namespace corvane::proxy::router {
namespace {

using server::Request;
using server::Response;

constexpr std::string_view kCatchAllSuffix = "{*rest}";

bool path_matches(std::string_view pattern, std::string_view path) {
  if (!pattern.ends_with(kCatchAllSuffix)) return pattern == path;
  const std::string_view prefix = pattern.substr(0, pattern.size() - kCatchAllSuffix.size());
  // The path must be strictly longer than the prefix: "/v1beta/models/" has 15 characters and does
  // not match "/v1beta/models/{*rest}", while "/v1beta/models/x" does.
  return path.size() > prefix.size() && path.starts_with(prefix);
}

bool method_matches(std::string_view route_method, std::string_view method) {
  return route_method == method || (route_method == "GET" && method == "HEAD");
}

// A GET route followed by a POST route on the same path gives "GET,HEAD,POST".
std::string allowed_methods(const std::vector<Route>& routes, std::string_view path) {
  std::string allow;
  const auto add = [&allow](std::string_view method) {
    if (!allow.empty()) allow += ',';
    allow += method;
  };
  for (const Route& route : routes) {
    if (!path_matches(route.path, path)) continue;
    add(route.method);
    if (route.method == "GET") add("HEAD");
  }
  return allow;
}

}  // namespace

boost::asio::awaitable<Response> answered(Response answer) { co_return answer; }

server::Service route_table(std::vector<Route> routes) {
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
  return [table](Request&& request) -> boost::asio::awaitable<Response> {
    const std::string_view path = request.path();
    for (const Route& route : *table) {
      if (path_matches(route.path, path) && method_matches(route.method, request.method)) {
        // The request is moved only when leaving, so the other iterations and the 405 pass still
        // read it intact.
        return route.handler(std::move(request));
      }
    }
    std::string allow = allowed_methods(*table, path);
    Response answer = Response::empty(allow.empty() ? 404 : 405);
    if (!allow.empty()) answer.headers.set("allow", allow);
    return answered(std::move(answer));
  };
}

}  // namespace corvane::proxy::router
