#pragma once
// Every failure of a chat request becomes one HTTP answer of the native API: {"error":{"code":C,"message":M}} as
// "application/json". Gateway errors also attach their NormalizedError to the answer, so that the client wire
// layer inside the same request can render the error again in the client's dialect.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch_error.hpp"
#include "gateway/gateway_error.hpp"
#include "proxy/error/normalize.hpp"
#include "proxy/server/service.hpp"
#include "proxy/wire/native_wire.hpp"

namespace corvane::proxy {

// What a chat handler fails with: a gateway error, a rate limit (429), an overload (503) or an exceeded logical
// lifetime (504).
using ProxyError = dispatch::ProxyError;

inline constexpr std::string_view kLifetimeExceededMessage = "Request exceeded the configured logical lifetime";
inline constexpr std::string_view kCapacityMessage = "Proxy is at capacity; retry after the suggested delay";

// The answer's status for an upstream status: only a client or server error status is passed on.
std::uint16_t upstream_status_or_bad_gateway(std::uint16_t status);

server::Response proxy_error_response(const ProxyError& error);

// A status and {"error":{"code":C,"message":M}} with "retry-after" (replacing any) set to `retry_seconds`(delay).
server::Response error_response_with_retry(std::uint16_t status, std::string_view code, std::string_view message,
                                           std::chrono::nanoseconds delay);

// The value of "retry-after" for a delay: whole seconds, one more for a remainder of 1 ms or more, at least 1.
std::uint64_t retry_seconds(std::chrono::nanoseconds delay);

// The data of an SSE "error" event: {"error":{normalized record},"message":M,"type":"error"}.
nlohmann::json sse_error_payload(std::string_view text);

// The body of a 400 error in a client dialect.
nlohmann::json native_error_400(wire::NativeWire dialect, std::string_view text);

// The body of a failure the gateway meets in the middle of a stream that is not the client's doing (a limit of the
// gateway's passed, the upstream's stream unreadable or cut): told as a cut upstream stream is, status 500 in the
// dialect (Chat and Messages "api_error", Gemini "INTERNAL"), with `text` as its message.
nlohmann::json native_stream_failure(wire::NativeWire dialect, std::string_view text);

}  // namespace corvane::proxy
