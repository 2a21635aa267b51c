#include "proxy/origin/origin_check.hpp"

#include <memory>

namespace corvane::proxy::origin {

server::Layer origin_check(TrustedOrigins origins) {
  auto trusted = std::make_shared<const TrustedOrigins>(std::move(origins));
  return [trusted](server::Service inner) -> server::Service {
    return [trusted, inner = std::move(inner)](server::Request request) -> boost::asio::awaitable<server::Response> {
      const auto values = request.headers.get_all("origin");
      const bool allowed = values.empty() || (values.size() == 1 && trusted->contains(values.front()));
      if (!allowed) co_return server::Response::empty(403);
      co_return co_await inner(std::move(request));
    };
  };
}

}  // namespace corvane::proxy::origin
