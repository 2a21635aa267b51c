#pragma once
// The client's dialect, told by the request path alone, and the error bodies of each dialect.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/error/normalize.hpp"
#include "proxy/server/service.hpp"
#include "proxy/server/sse_event.hpp"

namespace corvane::proxy::wire {

enum class NativeWire : std::uint8_t { Chat = 0, Responses = 1, Messages = 2, Gemini = 3 };

// "Chat", "Responses", "Messages" or "Gemini": the dialect's name where it is printed (the scoped idempotency key).
std::string_view native_wire_name(NativeWire wire);

// The answer to a conversion that found the receipt store or the conversion permits busy.
inline constexpr std::string_view kConversionBusyMessage = "native replay metadata is busy; retry the request";

struct NativeEndpoint {
  NativeWire kind = NativeWire::Chat;
  std::string model;    // Gemini only
  bool stream = false;  // Gemini's streamGenerateContent

  bool operator==(const NativeEndpoint&) const = default;
};

struct GeminiPath {
  std::string_view model;  // as written in the path: no percent-decoding
  bool stream = false;

  bool operator==(const GeminiPath&) const = default;
};

// "/v1beta/models/{model}:{action}" split at the last colon: the model non-empty without a colon, the action
// exactly generateContent or streamGenerateContent (stream). The model views `path`.
std::optional<GeminiPath> parse_gemini_path(std::string_view path);

// "/v1/chat/completions", "/v1/responses", "/v1/messages" exactly, or "/v1beta/models/{model}:{action}" with the
// action generateContent or streamGenerateContent (split at the last colon; the model non-empty). The native
// "/v1/chat" and "/v1/chat/stream", like every other path, give nothing.
std::optional<NativeEndpoint> detect_native_wire(std::string_view path);

// The requests that carry a chat: POST to the native "/v1/chat" or "/v1/chat/stream", or to a dialect path.
// Admission and the request-body limits act on exactly these and let every other request through untouched.
bool is_chat_request(std::string_view method, std::string_view path);

// The error body of a dialect for a normalised error answered with `status`.
nlohmann::json native_error_body(NativeWire wire, const NormalizedError& error, std::uint16_t status);

// {"error":{"code":status,"message":message,"status":NAME}} with the status name Gemini uses for `status`.
nlohmann::json gemini_error_body(std::uint16_t status, std::string_view message);

// `native_error_body` of the record `normalized_error_from_message` makes of `text`.
nlohmann::json native_error_text_body(NativeWire wire, std::uint16_t status, std::string_view text);

// `native_error_text_body` as an "application/json" answer with `status`.
server::Response native_error_response(NativeWire wire, std::uint16_t status, std::string_view text);

// A failed request conversion. No text stands for busy: 503 with "retry-after: 1" and kConversionBusyMessage. The
// receipt store's "unavailable" is 503 typed "api_error" (Gemini "UNAVAILABLE"), whatever `status` says.
server::Response conversion_error_response(NativeWire wire, std::optional<std::string_view> text,
                                           std::uint16_t status);

// The status the whole answer to the failure an internal "error" event reports would have: the status its error
// record names (502 when that is no client or server error), else 502 for a transport failure ("HTTP error: ...")
// and 500 for any other.
std::uint16_t stream_error_status(const nlohmann::json& data);

// The error body that ends a re-encoded stream, from the data of an internal "error" event: the body the same
// failure's whole answer has in the dialect, with stream_error_status. An `error` object in the data carries its
// message, type, code and param; otherwise the data's `message` text, else "upstream stream failed".
nlohmann::json stream_error_event_body(NativeWire wire, const nlohmann::json& data);

// The event carrying an error body to a streaming client: named "error", except for Gemini, whose events have no
// name. The data is the body's compact JSON, so it stays on one line.
server::SseEvent native_sse_error_event(NativeWire wire, const nlohmann::json& body);

// The JSON error answer of the request-body limits for `path`: in the path's dialect when it has one, else
// {"error":{"code":C,"message":text}} with C "request_too_large" for 413 and "invalid_request" otherwise.
server::Response path_error_response(std::string_view path, std::uint16_t status, std::string_view text);

}  // namespace corvane::proxy::wire
