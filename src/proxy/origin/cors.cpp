#include "proxy/origin/cors.hpp"

#include <memory>

namespace corvane::proxy::origin {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

std::optional<std::string> allowed_origin(const server::Headers& headers, const TrustedOrigins& trusted) {
  const auto values = headers.get_all("origin");
  if (values.size() != 1 || !trusted.contains(values.front())) return std::nullopt;
  return std::string(values.front());
}

server::Response preflight(const server::Request& request, const std::optional<std::string>& origin) {
  auto response = server::Response::empty(200);
  if (origin) response.headers.add("access-control-allow-origin", *origin);
  if (request.headers.get("access-control-request-private-network") == "true") {
    response.headers.add("access-control-allow-private-network", "true");
  }
  response.headers.add("vary", kVary);
  response.headers.add("access-control-allow-methods", "*");
  response.headers.add("access-control-allow-headers", "*");
  return response;
}

// The inner answer with the cross-origin fields. The request is already handed to `work`, so it is never moved
// into this frame.
boost::asio::awaitable<server::Response> with_cors_fields(boost::asio::awaitable<server::Response> work,
                                                          std::optional<std::string> origin) {
  server::Response response = co_await std::move(work);
  // The first two are never granted, whatever an inner layer wrote; the fields set here replace any of the
  // inner layers' and go last, in this order. One pass over the fields.
  response.headers.remove_if([has_origin = origin.has_value()](std::string_view name) {
    return name == "access-control-allow-credentials" || name == "access-control-max-age" ||
           name == "access-control-expose-headers" || (has_origin && name == "access-control-allow-origin");
  });
  response.headers.reserve(response.headers.size() + 3);  // one growth for the fields below, not one apiece
  if (origin) response.headers.add("access-control-allow-origin", *origin);
  response.headers.add("vary", kVary);
  response.headers.add("access-control-expose-headers", "*");
  co_return response;
}

boost::asio::awaitable<server::Response> answered(server::Response answer) { co_return answer; }

}  // namespace

server::Layer cors_layer(TrustedOrigins origins) {
  auto trusted = std::make_shared<const TrustedOrigins>(std::move(origins));
  return [trusted](server::Service inner) -> server::Service {
    return [trusted, inner = std::move(inner)](server::Request&& request) -> boost::asio::awaitable<server::Response> {
      auto origin = allowed_origin(request.headers, *trusted);
      if (request.method == "OPTIONS") return answered(preflight(request, origin));
      auto work = inner(std::move(request));
      return with_cors_fields(std::move(work), std::move(origin));
    };
  };
}

}  // namespace corvane::proxy::origin
