#include "proxy/lifetime/lifetime.hpp"

#include <mutex>
#include <utility>

#include "json/write.hpp"
#include "proxy/error/error_response.hpp"
#include "proxy/error/normalize.hpp"
#include "proxy/lifetime/env_duration.hpp"
#include "proxy/wire/native_wire.hpp"
#include "runtime/select.hpp"

namespace corvane::proxy {
namespace {

using TimePoint = LogicalRequestLifetime::TimePoint;

TimePoint after(TimePoint now, std::chrono::nanoseconds timeout, std::chrono::nanoseconds fallback) {
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  if (timeout > TimePoint::max() - now) return now + fallback;
  return now + timeout;
}

}  // namespace

struct LogicalRequestLifetime::State {
  State(boost::asio::any_io_executor ex, TimePoint first, TimePoint stream)
      : deadline(std::move(ex), first), stream_deadline(stream) {}

  runtime::Watch<TimePoint> deadline;
  const TimePoint stream_deadline;
  // Makes "not expired yet, so switch" one step against concurrent checks; readers need only the watch.
  std::mutex switch_mu;
};

LifetimeTimeouts lifetime_timeouts_from_env() {
  return LifetimeTimeouts{env_duration_ms(kUnaryTimeoutVar, kDefaultUnaryTimeoutSecs),
                          env_duration_ms(kStreamTimeoutVar, kDefaultStreamTimeoutSecs)};
}

LogicalRequestLifetime::TimePoint LogicalRequestLifetime::deadline() const { return state_->deadline.get(); }

LogicalRequestLifetime::TimePoint LogicalRequestLifetime::stream_deadline() const { return state_->stream_deadline; }

LogicalRequestLifetime::Subscriber LogicalRequestLifetime::subscribe() const { return state_->deadline.subscribe(); }

LogicalRequestLifetime new_request_lifetime(boost::asio::any_io_executor ex, std::string_view path,
                                            std::chrono::nanoseconds unary_timeout,
                                            std::chrono::nanoseconds stream_timeout) {
  const TimePoint now = LifetimeClock::now();
  const TimePoint unary = after(now, unary_timeout, std::chrono::seconds(kDefaultUnaryTimeoutSecs));
  const TimePoint stream = after(now, stream_timeout, std::chrono::seconds(kDefaultStreamTimeoutSecs));
  const TimePoint first = path == "/v1/chat/stream" ? stream : unary;
  return LogicalRequestLifetime(std::make_shared<LogicalRequestLifetime::State>(std::move(ex), first, stream));
}

bool lifetime_has_expired(const LogicalRequestLifetime& lifetime) {
  return LifetimeClock::now() >= lifetime.deadline();
}

bool lifetime_expired(const LogicalRequestLifetime& lifetime, bool use_stream_deadline) {
  auto& state = *lifetime.state_;
  std::lock_guard lock(state.switch_mu);
  const TimePoint current = state.deadline.get();
  const TimePoint target = use_stream_deadline ? state.stream_deadline : current;
  const TimePoint now = LifetimeClock::now();
  if (now >= current) return true;  // an expired lifetime is never extended
  if (target != current) state.deadline.set(target);
  return now >= target;
}

boost::asio::awaitable<void> lifetime_wait_expired(LogicalRequestLifetime lifetime) {
  auto subscriber = lifetime.subscribe();
  for (;;) {
    const TimePoint deadline = subscriber.get_and_mark_seen();
    if (LifetimeClock::now() >= deadline) co_return;
    auto sleeping = runtime::sleep_until(deadline);
    auto changed = subscriber.changed();
    auto woke = co_await runtime::first_of(std::move(sleeping), std::move(changed));
    // The watch lives as long as `lifetime`, so it never closes under us; a closed one could only sleep on.
    if (woke.index() == 1 && !std::get<1>(woke)) {
      co_await runtime::sleep_until(deadline);
      co_return;
    }
  }
}

server::Response lifetime_exceeded_response(std::string_view path) {
  const auto endpoint = wire::detect_native_wire(path);
  if (!endpoint) return proxy_error_response(dispatch::RequestTimeout{});
  const nlohmann::json body =
      wire::native_error_body(endpoint->kind, normalized_error_from_message(kLifetimeExceededMessage), 504);
  return server::Response::text(504, json::to_json_string(body), "application/json");
}

std::string lifetime_expiry_event(std::string_view path) {
  const NormalizedError n = normalized_error_from_message(kLifetimeExceededMessage);
  const auto endpoint = wire::detect_native_wire(path);
  std::string out;
  if (endpoint && endpoint->kind == wire::NativeWire::Gemini) {
    out = "data: ";
    json::append_json(out, wire::gemini_error_body(504, n.message));
  } else if (path == "/v1/messages") {
    nlohmann::json error = nlohmann::json::object();
    error["message"] = n.message;
    error["type"] = "api_error";
    nlohmann::json event = nlohmann::json::object();
    event["error"] = std::move(error);
    event["type"] = "error";
    out = "event: error\ndata: ";
    json::append_json(out, event);
  } else if (path == "/v1/chat/completions") {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = "request_timeout";
    error["message"] = n.message;
    error["param"] = nullptr;
    error["type"] = "api_error";
    nlohmann::json event = nlohmann::json::object();
    event["error"] = std::move(error);
    out = "data: ";
    json::append_json(out, event);
  } else {
    nlohmann::json error = nlohmann::json::object();
    error["code"] = "request_timeout";
    error["message"] = n.message;
    error["status"] = 504;
    nlohmann::json event = nlohmann::json::object();
    event["error"] = std::move(error);
    event["message"] = n.message;
    event["type"] = "error";
    out = "event: error\ndata: ";
    json::append_json(out, event);
  }
  out += "\n\n";
  return out;
}

}  // namespace corvane::proxy
