#pragma once
// Matching a request to one route by method and path. A path that no route has is answered 404, a known path
// asked with another method 405 naming the methods it takes; both with an empty body.
#include <string>
#include <vector>

#include "proxy/server/service.hpp"

namespace corvane::proxy::router {

struct Route {
  std::string method;  // exactly as sent: "GET", "POST"
  // An exact path, or a prefix ending in "/{*rest}" that takes any non-empty rest of the path.
  std::string path;
  server::Service handler;
};

// One service over the table; the query plays no part in matching. A GET route also answers HEAD (the
// connection leaves the body out). The 405 carries "allow" with the path's methods, comma-separated.
server::Service route_table(std::vector<Route> routes);

// An answer that is ready, as a layer returns it without calling its inner service.
boost::asio::awaitable<server::Response> answered(server::Response answer);

}  // namespace corvane::proxy::router
