#include "proxy/lifetime/admission.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "json/write.hpp"
#include "proxy/error/error_response.hpp"
#include "proxy/lifetime/lifetime_body.hpp"
#include "proxy/wire/native_wire.hpp"

namespace corvane::proxy {
namespace {

using server::Request;
using server::Response;

// `state` and `inner` belong to the service, which outlives the calls it answers.
boost::asio::awaitable<Response> admit(const AdmissionState* state, const server::Service& inner, Request request) {
  const std::string path(request.path());
  runtime::AsyncSemaphore& semaphore = *state->limits.request_semaphore;

  std::optional<runtime::SemaphorePermit> permit = semaphore.try_acquire();
  if (!permit) permit = co_await semaphore.acquire_for(state->limits.queue_timeout);
  if (!permit) co_return capacity_rejection_response(path, state->limits.queue_timeout);

  auto ex = co_await boost::asio::this_coro::executor;
  const LogicalRequestLifetime lifetime = new_request_lifetime(ex, path, state->unary_timeout, state->stream_timeout);
  request.extensions.insert(lifetime);

  // The work is raced against the lifetime; an answer that arrived together with the expiry does not count, so
  // the lifetime is looked at again.
  auto work = inner(std::move(request));
  std::optional<Response> answer = co_await run_within_lifetime(lifetime, std::move(work));
  if (!answer || lifetime_has_expired(lifetime)) {
    permit->release();
    co_return lifetime_exceeded_response(path);
  }
  co_return guard_response_body(std::move(ex), std::move(*answer), path, lifetime, std::move(*permit));
}

}  // namespace

Response capacity_rejection_response(std::string_view path, std::chrono::nanoseconds delay) {
  const auto endpoint = wire::detect_native_wire(path);
  if (!endpoint) return proxy_error_response(dispatch::Overloaded{delay});
  const nlohmann::json body = wire::native_error_text_body(endpoint->kind, 503, kCapacityMessage);
  Response response = Response::text(503, json::to_json_string(body), "application/json");
  response.headers.set("retry-after", std::to_string(retry_seconds(delay)));
  return response;
}

server::Layer admission_layer(AdmissionState state) {
  auto shared = std::make_shared<const AdmissionState>(std::move(state));
  return [shared](server::Service inner) -> server::Service {
    return [shared, inner = std::move(inner)](Request&& request) -> boost::asio::awaitable<Response> {
      if (!wire::is_chat_request(request.method, request.path())) return inner(std::move(request));
      return admit(shared.get(), inner, std::move(request));
    };
  };
}

}  // namespace corvane::proxy
