/*
 * Recognises which API dialect a request path belongs to and shapes failures as that dialect's
 * JSON, either as a whole answer or as a stream event. Path matching and error building share no
 * state; a NativeWire value is all that links them. Error text is first normalised into a record,
 * native_error_body lays that record out for the dialect, and the response functions add the
 * status and content type. A failure inside a stream takes the same route once stream_error_status
 * has worked out its status.
 */
#include "proxy/wire/native_wire.hpp"

#include <string>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "receipts/error.hpp"

namespace corvane::proxy::wire {
namespace {

constexpr std::string_view kGeminiModels = "/v1beta/models/";

// The last resort for an error that neither its own record nor anthropic_error_type gives a type.
// The 503 test must stand before the 5xx range, or Messages would get "api_error". Whatever no
// test catches counts as the request's fault: 404 gives "invalid_request_error".
std::string_view default_error_type(NativeWire wire, std::uint16_t status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 429: return "rate_limit_error";
    default: break;
  }
  if (status == 503 && wire == NativeWire::Messages) return "overloaded_error";
  if (status >= 500 && status <= 599) return "api_error";
  return "invalid_request_error";
}

// Matches exact codes, with no fallback by range: 502, which stream_error_status can return, gives
// "UNKNOWN", and so does 422.
std::string_view gemini_status_name(std::uint16_t status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ABORTED";
    case 429: return "RESOURCE_EXHAUSTED";
    case 499: return "CANCELLED";
    case 500: return "INTERNAL";
    case 501: return "UNIMPLEMENTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return "UNKNOWN";
  }
}

}  // namespace

std::string_view native_wire_name(NativeWire wire) {
  switch (wire) {
    case NativeWire::Chat: return "Chat";
    case NativeWire::Responses: return "Responses";
    case NativeWire::Messages: return "Messages";
    case NativeWire::Gemini: return "Gemini";
  }
  return "Chat";
}

std::optional<GeminiPath> parse_gemini_path(std::string_view path) {
  if (!path.starts_with(kGeminiModels)) return std::nullopt;
  const std::string_view rest = path.substr(kGeminiModels.size());
  const auto colon = rest.rfind(':');
  // A colon at position 0 means an empty model name.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // The action runs to the end of the path, so anything after it, such as a query string, makes
  // the match fail.
  const std::string_view action = rest.substr(colon + 1);
  bool stream = false;
  if (action == "streamGenerateContent") {
    stream = true;
  } else if (action != "generateContent") {
    return std::nullopt;
  }
  const std::string_view model = rest.substr(0, colon);
  // The split at the last colon leaves earlier ones in the model: "a:b:generateContent" gives
  // "a:b", which is refused here.
  if (model.find(':') != std::string_view::npos) return std::nullopt;
  return GeminiPath{model, stream};
}

// For the three fixed paths, `stream` false only means that the path does not tell. The Gemini
// model is copied into a string, so the result does not depend on `path` staying alive, unlike a
// GeminiPath.
std::optional<NativeEndpoint> detect_native_wire(std::string_view path) {
  if (path == "/v1/chat/completions") return NativeEndpoint{NativeWire::Chat, {}, false};
  if (path == "/v1/responses") return NativeEndpoint{NativeWire::Responses, {}, false};
  if (path == "/v1/messages") return NativeEndpoint{NativeWire::Messages, {}, false};
  const auto gemini = parse_gemini_path(path);
  if (!gemini) return std::nullopt;
  return NativeEndpoint{NativeWire::Gemini, std::string(gemini->model), gemini->stream};
}

bool is_chat_request(std::string_view method, std::string_view path) {
  if (method != "POST") return false;
  return path == "/v1/chat" || path == "/v1/chat/stream" || detect_native_wire(path).has_value();
}

nlohmann::json gemini_error_body(std::uint16_t status, std::string_view message) {
  nlohmann::json inner = nlohmann::json::object();
  inner["code"] = status;
  inner["message"] = message;
  inner["status"] = gemini_status_name(status);
  nlohmann::json out = nlohmann::json::object();
  out["error"] = std::move(inner);
  return out;
}

// Gemini leaves early because its body has no place for the record's type, param or code. The
// other dialects differ in which type wins: Messages prefers the mapped Anthropic type to the
// record's own, while Chat and Responses prefer the record's own. default_error_type comes last in
// both.
nlohmann::json native_error_body(NativeWire wire, const NormalizedError& error, std::uint16_t status) {
  if (wire == NativeWire::Gemini) return gemini_error_body(status, error.message);

  const auto mapped = anthropic_error_type(error);
  nlohmann::json inner = nlohmann::json::object();
  inner["message"] = error.message;
  if (wire == NativeWire::Messages) {
    std::string type = mapped ? std::string(*mapped)
                              : error.type ? *error.type : std::string(default_error_type(wire, status));
    // Applied after the choice above, so it also catches a "server_error" that came from the
    // record itself.
    if (type == "server_error") type = "api_error";
    inner["type"] = std::move(type);
    nlohmann::json out = nlohmann::json::object();
    out["type"] = "error";
    out["error"] = std::move(inner);
    return out;
  }
  inner["type"] = error.type ? *error.type : std::string(mapped ? *mapped : default_error_type(wire, status));
  inner["param"] = error.param;
  inner["code"] = error.code;
  nlohmann::json out = nlohmann::json::object();
  out["error"] = std::move(inner);
  return out;
}

nlohmann::json native_error_text_body(NativeWire wire, std::uint16_t status, std::string_view text) {
  return native_error_body(wire, normalized_error_from_message(text), status);
}

server::Response native_error_response(NativeWire wire, std::uint16_t status, std::string_view text) {
  return server::Response::text(status, json::to_json_string(native_error_text_body(wire, status, text)),
                                "application/json");
}

server::Response conversion_error_response(NativeWire wire, std::optional<std::string_view> text,
                                           std::uint16_t status) {
  if (text && *text == receipts::kReceiptsUnavailable) {
    // A store that cannot be used is the machine's fault, not the request's: a server error, which clients may
    // retry, in every dialect (Messages would otherwise call a 503 an overload).
    NormalizedError error = normalized_error_from_message(*text);
    error.type = "api_error";
    return server::Response::text(503, json::to_json_string(native_error_body(wire, error, 503)),
                                  "application/json");
  }
  if (text) return native_error_response(wire, status, *text);
  server::Response busy = native_error_response(wire, 503, kConversionBusyMessage);
  busy.headers.set("retry-after", "1");
  return busy;
}

std::uint16_t stream_error_status(const nlohmann::json& data) {
  std::string_view message;
  if (const nlohmann::json* error = json::object_member(data, "error"); error != nullptr && error->is_object()) {
    const auto status = error->find("status");
    // A negative, fractional or text status fails this test and does not give 502; the message
    // prefix below then decides.
    if (status != error->end() && status->is_number_unsigned()) {
      const auto value = status->get<std::uint64_t>();
      // The range is checked on the 64-bit value before narrowing: 65936 would otherwise wrap to
      // 400. It gives 502, as 200 does.
      return value >= 400 && value <= 599 ? static_cast<std::uint16_t>(value) : 502;
    }
    if (const std::string* text = json::text_member(*error, "message")) message = *text;
  } else if (const std::string* text = json::text_member(data, "message")) {
    message = *text;
  }
  // How a transport failure reads once its display text is normalised.
  return message.starts_with("HTTP error: ") ? 502 : 500;
}

nlohmann::json stream_error_event_body(NativeWire wire, const nlohmann::json& data) {
  const std::uint16_t status = stream_error_status(data);
  if (const nlohmann::json* error = json::object_member(data, "error"); error != nullptr && error->is_object()) {
    // Only the error object is wrapped again and written as text, so it passes through the same
    // normalising as any other error text; its sibling members in `data` are dropped.
    nlohmann::json wrapped = nlohmann::json::object();
    wrapped["error"] = *error;
    return native_error_text_body(wire, status, json::to_json_string(wrapped));
  }
  if (const std::string* message = json::text_member(data, "message")) {
    return native_error_text_body(wire, status, *message);
  }
  // With no error object and no message text, stream_error_status has found no prefix either, so
  // this text goes out with 500.
  return native_error_text_body(wire, status, "upstream stream failed");
}

server::SseEvent native_sse_error_event(NativeWire wire, const nlohmann::json& body) {
  return server::SseEvent{wire == NativeWire::Gemini ? std::string() : std::string("error"),
                          json::to_json_string(body)};
}

server::Response path_error_response(std::string_view path, std::uint16_t status, std::string_view text) {
  nlohmann::json body;
  if (const auto endpoint = detect_native_wire(path)) {
    body = native_error_text_body(endpoint->kind, status, text);
  } else {
    // The native "/v1/chat" paths land here too, since detect_native_wire gives nothing for them.
    nlohmann::json inner = nlohmann::json::object();
    inner["code"] = status == 413 ? "request_too_large" : "invalid_request";
    inner["message"] = text;
    body = nlohmann::json::object();
    body["error"] = std::move(inner);
  }
  return server::Response::text(status, json::to_json_string(body), "application/json");
}

}  // namespace corvane::proxy::wire
