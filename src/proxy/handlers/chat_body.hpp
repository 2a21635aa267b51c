#pragma once
// How the chat handlers take their ChatRequest from a request: a JSON content type, the whole body within 2 MiB,
// then JSON that fits the request record. Each refusal is a plain-text answer, given before the handler does any
// work of its own (no lifetime check, nothing upstream).
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "model/chat_request.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy::handlers {

inline constexpr std::size_t kChatBodyLimit = 2097152;

inline constexpr std::string_view kPlainTextUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kExpectJsonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferBodyFailed = "Failed to buffer the request body: ";
inline constexpr std::string_view kBodyLengthExceeded = "length limit exceeded";
inline constexpr std::string_view kParseBodyFailed = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kDeserializeBodyFailed = "Failed to deserialize the JSON body into the target type: ";

// application/json, or application/<anything>+json; parameters allowed, names compared without regard to case.
bool is_json_content_type(std::string_view value);

// The request, or the answer that refuses it: 415 for a missing or other content type, 413 for a body over the
// limit, 400 when the body could not be read or is no JSON, 422 when the JSON does not fit a ChatRequest.
boost::asio::awaitable<std::expected<model::ChatRequest, server::Response>> read_chat_request(
    server::Request& request);
// The same answer when it needs no wait (a refused content type, or a body already in memory, as the body-limit
// layer leaves it); else nothing, and the request is untouched.
std::optional<std::expected<model::ChatRequest, server::Response>> read_chat_request_at_hand(
    server::Request& request);

}  // namespace corvane::proxy::handlers
