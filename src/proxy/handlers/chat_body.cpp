#include "proxy/handlers/chat_body.hpp"

#include <string>
#include <utility>

#include "json/record_error.hpp"
#include "json/tokenizer.hpp"
#include "proxy/body_limits.hpp"

namespace corvane::proxy::handlers {
namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && json::ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

server::Response refusal(std::uint16_t status, std::string body) {
  return server::Response::text(status, std::move(body), kPlainTextUtf8);
}

// Whether the text is one JSON value and nothing else; the reader's error when it is not.
std::optional<corvane::json::JsonError> json_syntax_error(std::string_view text) {
  corvane::json::Tokenizer tok(text);
  if (tok.skip_value() && tok.finish()) return std::nullopt;
  return tok.error();
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // What nearly every client sends; the general reading below accepts it too.
  if (value == "application/json") return true;
  const std::string_view essence = trim_blanks(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!server::valid_header_name(type) || !server::valid_header_name(subtype)) return false;
  if (!json::ascii_iequals(type, "application")) return false;
  return json::ascii_iequals(subtype, "json") || ends_with_ignoring_case(subtype, "+json");
}

namespace {

std::optional<server::Response> content_type_refusal(const server::Request& request) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return refusal(415, std::string(kExpectJsonContentType));
  }
  return std::nullopt;
}

using ReadChat = std::expected<model::ChatRequest, server::Response>;

// Empties the held request once the answer has been made from it, so that no moved-from request stays behind.
struct TakenFrom {
  std::optional<model::ChatRequest>& held;
  ~TakenFrom() { held.reset(); }
};

// The request from its body as read_body gave it. Always holds an answer; the optional is the form
// read_chat_request_at_hand gives, made here in place as a request is a large object to move.
std::optional<ReadChat> chat_request_from_body(server::Request& request,
                                               std::expected<std::string, server::ReadBodyError> body) {
  if (!body) {
    if (body.error().kind == server::ReadBodyError::Kind::TooLarge) {
      return std::unexpected(refusal(413, std::string(kBufferBodyFailed) + std::string(kBodyLengthExceeded)));
    }
    return std::unexpected(refusal(400, std::string(kBufferBodyFailed) + body.error().message));
  }

  // Bytes that are no JSON are the client's syntax fault; JSON of the wrong shape is a different answer. Bytes the
  // body-limit layer has checked are JSON already (its reader refuses all this one does).
  auto* checked = request.extensions.get<CheckedJsonBody>();
  const bool known_json = checked != nullptr && checked->body == request.body && checked->size == body->size();
  if (known_json && checked->chat) {
    const TakenFrom taken{checked->chat};
    return std::optional<ReadChat>(std::in_place, std::in_place, std::move(*checked->chat));
  }
  if (!known_json) {
    if (auto syntax = json_syntax_error(*body)) {
      return std::unexpected(refusal(400, std::string(kParseBodyFailed) + corvane::json::read_error_text(*syntax)));
    }
  }
  auto decoded = model::chat_request_from_text(*body);
  if (!decoded) {
    return std::unexpected(
        refusal(422, std::string(kDeserializeBodyFailed) + corvane::json::read_error_text(decoded.error())));
  }
  return std::move(*decoded);
}

}  // namespace

std::optional<std::expected<model::ChatRequest, server::Response>> read_chat_request_at_hand(
    server::Request& request) {
  if (auto refused = content_type_refusal(request)) return std::unexpected(std::move(*refused));
  auto body = server::read_body_at_hand(*request.body, kChatBodyLimit);
  if (!body) return std::nullopt;
  return chat_request_from_body(request, std::move(*body));
}

boost::asio::awaitable<std::expected<model::ChatRequest, server::Response>> read_chat_request(
    server::Request& request) {
  if (auto refused = content_type_refusal(request)) co_return std::unexpected(std::move(*refused));
  auto reading = server::read_body(*request.body, kChatBodyLimit);
  auto body = co_await std::move(reading);
  std::optional<ReadChat> read = chat_request_from_body(request, std::move(body));
  co_return std::move(*read);
}

}  // namespace corvane::proxy::handlers
