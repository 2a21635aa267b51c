#include "proxy/lifetime/admission.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "json/write.hpp"
#include "proxy/error/error_response.hpp"
#include "proxy/lifetime/lifetime_body.hpp"
#include "proxy/wire/native_wire.hpp"
#include "runtime/serial.hpp"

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
  // the lifetime is looked at again. Where the call can be cancelled in its own thread, the work runs in it.
  boost::asio::cancellation_signal* interrupt = request.connection.call_cancel;
  if (interrupt && !lifetime_races_inline(ex)) interrupt = nullptr;
  if (!interrupt) request.connection.call_cancel = nullptr;  // the work runs as a task of its own
  auto work = inner(std::move(request));
  std::optional<Response> answer;
  if (interrupt) {
    auto racing = run_within_lifetime_inline(lifetime, std::move(work), *interrupt);
    answer = co_await std::move(racing);
  } else {
    auto racing = run_within_lifetime(lifetime, std::move(work));
    answer = co_await std::move(racing);
  }
  if (!answer || lifetime_has_expired(lifetime)) {
    permit->release();
    co_return lifetime_exceeded_response(path);
  }
  co_return guard_response_body(std::move(ex), std::move(*answer), path, lifetime, std::move(*permit));
}

// A request admitted at once, whose work was handed its request before this frame began, so the request never
// moves into it: the work runs in this same thread, raced against the lifetime (see admit for the rest).
boost::asio::awaitable<Response> run_admitted(boost::asio::awaitable<Response> work, std::string path,
                                              LogicalRequestLifetime lifetime, runtime::SemaphorePermit permit,
                                              InlineLifetimeRace race) {
  if (!race.arm()) {
    permit.release();
    co_return lifetime_exceeded_response(path);
  }
  Response answer;
  std::exception_ptr failure;
  try {
    answer = co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  race.end();
  if (race.fired()) {
    // The cancellation was the race's own: whatever the work gave is dropped, and the thread waits again.
    const auto listening = boost::asio::this_coro::reset_cancellation_state();
    co_await listening;
  } else if (failure) {
    std::rethrow_exception(failure);
  }
  if (race.fired() || lifetime_has_expired(lifetime)) {
    permit.release();
    co_return lifetime_exceeded_response(path);
  }
  guard_response_body_in_place(answer, path, lifetime, std::move(permit));
  co_return std::move(answer);
}

// The request admitted with a permit free at once on the shard thread that runs its call, when the call can be
// cancelled in its own thread; else nothing, and the request is untouched, for admit.
std::optional<boost::asio::awaitable<Response>> admit_at_once(const AdmissionState& state,
                                                              const server::Service& inner, Request& request) {
  boost::asio::cancellation_signal* interrupt = request.connection.call_cancel;
  const runtime::ShardSlot shard = runtime::this_thread_shard();
  if (interrupt == nullptr || shard.context == nullptr) return std::nullopt;
  std::optional<runtime::SemaphorePermit> permit = state.limits.request_semaphore->try_acquire();
  if (!permit) return std::nullopt;
  boost::asio::any_io_executor ex = shard.context->get_executor();
  std::string path(request.path());
  LogicalRequestLifetime lifetime = new_request_lifetime(ex, path, state.unary_timeout, state.stream_timeout);
  request.extensions.insert(lifetime);
  InlineLifetimeRace race(lifetime, ex, *interrupt);
  auto work = inner(std::move(request));
  return run_admitted(std::move(work), std::move(path), std::move(lifetime), std::move(*permit), std::move(race));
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
      if (auto at_once = admit_at_once(*shared, inner, request)) return std::move(*at_once);
      return admit(shared.get(), inner, std::move(request));
    };
  };
}

}  // namespace corvane::proxy
