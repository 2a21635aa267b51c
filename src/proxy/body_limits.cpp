#include "proxy/body_limits.hpp"

#include <string>
#include <utility>

#include "json/bounded.hpp"
#include "proxy/wire/native_wire.hpp"

namespace corvane::proxy {
namespace {

using server::Request;
using server::Response;

boost::asio::awaitable<Response> check_body(const server::Service& inner, Request request) {
  // Too large or cut off while arriving: either way the body cannot be taken as sent.
  auto bytes = co_await server::read_body(*request.body, kNativeBodyLimit);
  if (!bytes) {
    if (bytes.error().kind == server::ReadBodyError::Kind::TimedOut) {
      co_return wire::path_error_response(request.path(), 408, kBodyTimedOutMessage);
    }
    co_return wire::path_error_response(request.path(), 413, kBodyTooLargeMessage);
  }

  // Only checked here, as the bounded read would build it: the inner layers read the same bytes themselves.
  if (const auto checked = json::json_check_bounded(*bytes, json::REQUEST_JSON_BUDGET); !checked) {
    if (checked.error().exceeds_complexity_limit()) {
      co_return wire::path_error_response(request.path(), 413, kJsonTooComplexMessage);
    }
    co_return wire::path_error_response(request.path(), 400, kInvalidJsonMessage);
  }

  const std::size_t size = bytes->size();
  request.body = server::body_from_bytes(std::move(*bytes));
  request.extensions.insert(CheckedJsonBody{request.body, size});
  auto work = inner(std::move(request));
  co_return co_await std::move(work);
}

}  // namespace

server::Service native_body_limits(server::Service inner) {
  return [inner = std::move(inner)](Request&& request) -> boost::asio::awaitable<Response> {
    if (!wire::is_chat_request(request.method, request.path())) return inner(std::move(request));
    return check_body(inner, std::move(request));
  };
}

}  // namespace corvane::proxy
