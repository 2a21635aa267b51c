/*
 * Answers some POSTs before they reach the route table: a path recognised as a native wire gets
 * 501, and any other path under the Gemini models prefix gets 404.
 */
#include "proxy/router/wire_layer.hpp"

#include <utility>

#include "proxy/router/route_table.hpp"
#include "proxy/wire/native_wire.hpp"

namespace corvane::proxy::router {
namespace {

using server::Request;
using server::Response;

constexpr std::string_view kGeminiModelsPrefix = "/v1beta/models/";

}  // namespace

server::Layer wire_layer(std::shared_ptr<const ProxyState> state) {
  return [state = std::move(state)](server::Service inner) -> server::Service {
    return [state, inner = std::move(inner)](Request request) -> boost::asio::awaitable<Response> {
      if (request.method != "POST") return inner(std::move(request));
      const std::string_view path = request.path();
      // Must precede the prefix test, since a Gemini path with a served action also starts with
      // that prefix and would otherwise be answered 404 instead of 501.
      if (wire::detect_native_wire(path)) {
        return answered(wire::path_error_response(path, 501, kDialectUnavailableMessage));
      }
      if (path.starts_with(kGeminiModelsPrefix)) {
        return answered(wire::native_error_response(wire::NativeWire::Gemini, 404, kGeminiActionsOnlyMessage));
      }
      return inner(std::move(request));
    };
  };
}

}  // namespace corvane::proxy::router
