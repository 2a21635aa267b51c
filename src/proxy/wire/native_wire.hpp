#pragma once
// The client's dialect, told by the request path alone, and the error bodies of each dialect.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxy/error/normalize.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy::wire {

enum class NativeWire : std::uint8_t { Chat = 0, Responses = 1, Messages = 2, Gemini = 3 };

struct NativeEndpoint {
  NativeWire kind = NativeWire::Chat;
  std::string model;    // Gemini only
  bool stream = false;  // Gemini's streamGenerateContent

  bool operator==(const NativeEndpoint&) const = default;
};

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

// The JSON error answer of the request-body limits for `path`: in the path's dialect when it has one, else
// {"error":{"code":C,"message":text}} with C "request_too_large" for 413 and "invalid_request" otherwise.
server::Response path_error_response(std::string_view path, std::uint16_t status, std::string_view text);

}  // namespace corvane::proxy::wire
