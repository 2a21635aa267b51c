#pragma once
// Admission of chat requests: at most as many run at once as the request semaphore holds, further ones queue for
// the queue timeout and are refused with 503 after it. An admitted request carries its logical lifetime in its
// extensions; its inner work is raced against that lifetime (504 when the lifetime wins), and its answer body is
// guarded so that the permit stays taken until the body has been delivered.
#include <chrono>
#include <string_view>

#include "dispatch/admission.hpp"
#include "proxy/lifetime/lifetime.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy {

struct AdmissionState {
  // Shared with the proxy state: the same semaphores and queue timeout.
  dispatch::ConcurrencyLimits limits;
  std::chrono::nanoseconds unary_timeout{std::chrono::seconds(kDefaultUnaryTimeoutSecs)};
  std::chrono::nanoseconds stream_timeout{std::chrono::seconds(kDefaultStreamTimeoutSecs)};
};

// The 503 for a request on `path` that got no permit, in the path's dialect, with "retry-after" for `delay`.
server::Response capacity_rejection_response(std::string_view path, std::chrono::nanoseconds delay);

// The layer. Requests outside `wire::is_chat_request` pass untouched: no permit, no lifetime.
server::Layer admission_layer(AdmissionState state);

}  // namespace corvane::proxy
