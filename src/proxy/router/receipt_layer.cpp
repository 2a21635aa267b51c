/*
 * Wraps a service so that a request without a receipt store gets a copy of the layer's one shared
 * store before it goes on.
 */
#include "proxy/router/receipt_layer.hpp"

#include <memory>
#include <utility>

namespace corvane::proxy::router {

server::Layer receipt_layer(receipts::DefaultReceiptStore store) {
  // Const and shared, so the services made by this layer all copy from the same store.
  auto shared = std::make_shared<const receipts::DefaultReceiptStore>(std::move(store));
  return [shared](server::Service inner) -> server::Service {
    return [shared, inner = std::move(inner)](server::Request&& request) -> boost::asio::awaitable<server::Response> {
      if (!request.extensions.contains<receipts::DefaultReceiptStore>()) request.extensions.insert(*shared);
      return inner(std::move(request));
    };
  };
}

}  // namespace corvane::proxy::router
