#include "proxy/origin/origin_check.hpp"

#include <memory>

namespace corvane::proxy::origin {

namespace {

boost::asio::awaitable<server::Response> forbidden_origin() { co_return server::Response::empty(403); }

}  // namespace

server::Layer origin_check(TrustedOrigins origins) {
  auto trusted = std::make_shared<const TrustedOrigins>(std::move(origins));
  return [trusted](server::Service inner) -> server::Service {
    // No coroutine of its own on the way in: an allowed request goes on as the inner call.
    return [trusted, inner = std::move(inner)](server::Request&& request) -> boost::asio::awaitable<server::Response> {
      const auto values = request.headers.get_all("origin");
      const bool allowed = values.empty() || (values.size() == 1 && trusted->contains(values.front()));
      if (!allowed) return forbidden_origin();
      return inner(std::move(request));
    };
  };
}

}  // namespace corvane::proxy::origin
