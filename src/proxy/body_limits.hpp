#pragma once
// The request-body limits of chat requests: the whole body is read under a size limit and must be JSON within the
// request budget before any translation or handler runs; the accepted bytes travel on as the request's body.
// Refusals are answered in the dialect of the request's path.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/chat_request.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy {

inline constexpr std::size_t kNativeBodyLimit = 2 * 1024 * 1024;

inline constexpr std::string_view kBodyTooLargeMessage = "request exceeds size limit";
inline constexpr std::string_view kInvalidJsonMessage = "invalid JSON request";
inline constexpr std::string_view kJsonTooComplexMessage = "request JSON exceeds complexity limit";
inline constexpr std::string_view kBodyTimedOutMessage = "request body timed out";
inline constexpr std::string_view kBodyMalformedMessage = "malformed chunked request body";

// Left on a request by the layer below (checked within the request budget), or by the wire layer for the body it
// wrote from a value: `body` (the request's body then) is one JSON value of `size` bytes. A reader that finds the
// same body there need not check its syntax again.
struct CheckedJsonBody {
  CheckedJsonBody(std::shared_ptr<const server::RequestBody> body, std::size_t size,
                  std::optional<model::ChatRequest> chat = std::nullopt)
      : body(std::move(body)), size(size), chat(std::move(chat)) {}

  std::shared_ptr<const server::RequestBody> body;  // held, so no other body can take its address
  std::size_t size = 0;
  // A native chat body the layer below has already read into its request: the intake takes it from here instead
  // of reading the bytes a second time.
  std::optional<model::ChatRequest> chat;
  // A Gemini body the layer below has already read into its value, for the wire layer to take the same way.
  std::optional<nlohmann::json> value;
};

// A layer without state. Requests outside `wire::is_chat_request` pass untouched, their bodies unread.
server::Service native_body_limits(server::Service inner);

}  // namespace corvane::proxy
