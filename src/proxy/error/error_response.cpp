/*
 * Turns a chat failure into an HTTP answer or, for stream errors, into a JSON body alone. A
 * gateway error first gets a status, a fallback code and a raw text; the text is then normalized,
 * and what it reveals decides the code and message sent. The other failures have fixed texts and
 * skip normalization. The normalized record travels on the gateway answer as an extension.
 */
#include "proxy/error/error_response.hpp"

#include <string>
#include <utility>

#include "model/native_answer.hpp"

namespace corvane::proxy {

using gateway::GatewayError;

namespace {

constexpr std::string_view kJson = "application/json";

server::Response error_body_response(std::uint16_t status, std::string code, std::string message) {
  std::string body;
  model::write_error_body_json(model::ErrorBody{model::ErrorDetail{std::move(code), std::move(message)}}, body);
  return server::Response::text(status, std::move(body), kJson);
}

// `code` is a view, so it must name text that outlives the row, as the literals in `gateway_row`
// do. `raw_message` may still carry wrapping prefixes or a JSON error object.
struct TableRow {
  std::uint16_t status;
  std::string_view code;
  std::string raw_message;
};

TableRow gateway_row(const GatewayError& e) {
  using K = GatewayError::Kind;
  switch (e.kind) {
    case K::UnknownProvider: return {400, "unknown_provider", "Unknown provider or model: " + e.text};
    case K::MissingModel: return {400, "missing_model", "Missing 'model' field in request"};
    case K::Http: return {502, "http_error", e.display()};
    case K::Json: return {500, "json_error", e.display()};
    case K::ProviderError:
      // The code is chosen from the upstream's own status, before the mapping: a 302 answers 502
      // with "provider_error".
      return {upstream_status_or_bad_gateway(e.status), e.status == 400 ? "invalid_request" : "provider_error",
              e.text};
    case K::Stream: return {500, "stream_error", e.text};
    case K::AllFailed: {
      std::string message = "All providers failed: ";
      bool first = true;
      for (const auto& cause : e.failures) {
        if (!first) message += "; ";
        first = false;
        // Each cause is unwrapped on its own, since the joined text starts with none of the known
        // prefixes: "upstream error: a" and "b" give "All providers failed: a; b".
        message += normalized_error_from_message(cause).message;
      }
      // A run that ended on a rate limit answers as one model's rate limit would.
      if (e.status == 429) return {429, e.retry_after ? "rate_limited" : "provider_error", std::move(message)};
      return {502, "all_failed", std::move(message)};
    }
  }
  return {500, "stream_error", e.text};
}

server::Response gateway_error_response(const GatewayError& e) {
  TableRow row = gateway_row(e);
  NormalizedError n = normalized_error_from_message(row.raw_message);
  std::string code;
  // The text's own code wins if it is a non-empty string, then its type, then the row's code. A
  // numeric code such as 1301 is passed over here but stays in the record.
  if (n.code.is_string() && !n.code.get_ref<const std::string&>().empty()) {
    code = n.code.get<std::string>();
  } else if (n.type) {
    code = *n.type;
  } else {
    code = std::string(row.code);
  }
  // The message is copied, not moved, because the whole record is attached to the answer below.
  server::Response response = error_body_response(row.status, std::move(code), n.message);
  if (e.is(GatewayError::Kind::AllFailed) && e.retry_after) {
    response.headers.set("retry-after", std::to_string(retry_seconds(*e.retry_after)));
  }
  // A status found in the text stays in the record even when the answer's differs.
  if (!n.status) n.status = row.status;
  response.extensions.insert(std::move(n));
  return response;
}

}  // namespace

std::uint16_t upstream_status_or_bad_gateway(std::uint16_t status) {
  return status >= 400 && status <= 599 ? status : 502;
}

std::uint64_t retry_seconds(std::chrono::nanoseconds delay) {
  // A negative delay must be raised to zero before the unsigned cast, which would turn it into a
  // huge number. For example, 1500 ms leaves a remainder of 500 ms and gives 2, while 0 gives 1.
  if (delay < std::chrono::nanoseconds::zero()) delay = std::chrono::nanoseconds::zero();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(delay);
  auto seconds = static_cast<std::uint64_t>(whole.count());
  if (delay - whole >= std::chrono::milliseconds(1)) ++seconds;
  return seconds < 1 ? 1 : seconds;
}

server::Response error_response_with_retry(std::uint16_t status, std::string_view code, std::string_view message,
                                           std::chrono::nanoseconds delay) {
  server::Response response = error_body_response(status, std::string(code), std::string(message));
  response.headers.set("retry-after", std::to_string(retry_seconds(delay)));
  return response;
}

server::Response proxy_error_response(const ProxyError& error) {
  // The last branch takes every remaining alternative, so a new one that does not convert to
  // GatewayError fails to compile until it gets its own branch.
  return std::visit(
      [](const auto& e) -> server::Response {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, dispatch::RateLimited>) {
          return error_response_with_retry(429, "rate_limited",
                                           "Upstream provider rate limit reached; retry after the suggested delay",
                                           e.retry_after);
        } else if constexpr (std::is_same_v<T, dispatch::Overloaded>) {
          return error_response_with_retry(503, "overloaded", kCapacityMessage, e.retry_after);
        } else if constexpr (std::is_same_v<T, dispatch::RequestTimeout>) {
          return error_body_response(504, "request_timeout", std::string(kLifetimeExceededMessage));
        } else {
          return gateway_error_response(e);
        }
      },
      error);
}

// The record holds a status only if the text carried one; no default is filled in here, unlike in
// the HTTP answer.
nlohmann::json sse_error_payload(std::string_view text) {
  const NormalizedError n = normalized_error_from_message(text);
  nlohmann::json out = nlohmann::json::object();
  out["error"] = normalized_error_json(n);
  out["message"] = n.message;
  out["type"] = "error";
  return out;
}

nlohmann::json native_error_400(wire::NativeWire dialect, std::string_view text) {
  return wire::native_error_body(dialect, normalized_error_from_message(text), 400);
}

nlohmann::json native_stream_failure(wire::NativeWire dialect, std::string_view text) {
  return wire::native_error_body(dialect, normalized_error_from_message(text), 500);
}

}  // namespace corvane::proxy
