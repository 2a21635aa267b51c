#include "proxy/body_limits.hpp"

#include <string>
#include <utility>

#include "json/bounded.hpp"
#include "json/tokenizer.hpp"
#include "proxy/wire/native_wire.hpp"

namespace corvane::proxy {
namespace {

using server::Request;
using server::Response;

// No body of this size can exceed the request budget's node or byte limit, whatever it holds: each value starts at
// a byte of its own, and the charges of the whole text come to at most 241 budget bytes per byte of it (32 per
// value, 128 per byte for array slots, 80 for member entries, 1 for decoded text).
constexpr std::size_t kWithinBudgetSize = 32768;
static_assert(kWithinBudgetSize <= json::REQUEST_JSON_BUDGET.max_nodes);
static_assert(kWithinBudgetSize * 241 <= json::REQUEST_JSON_BUDGET.max_bytes);
// The budget's depth leaves room for all the nesting the tokenizer's own allowance lets through.
static_assert(json::REQUEST_JSON_BUDGET.max_depth > json::kDefaultMaxNesting);

bool is_native_chat_path(std::string_view path) { return path == "/v1/chat" || path == "/v1/chat/stream"; }

// The dialects whose usual request the wire layer converts from its text.
bool is_text_converted_path(std::string_view path) {
  const auto endpoint = wire::detect_native_wire(path);
  return endpoint && endpoint->kind != wire::NativeWire::Gemini;
}

// The request of a native chat body, read once here when that read also settles what the budget check would: a
// small body that reads whole into a request, nested no deeper than the reader allows (skipped members
// included), is one JSON value within the budget. Any other body is checked and read the usual way.
// `out` is left empty when the body is not read here.
void read_chat_request_within_budget(std::string_view bytes, std::optional<model::ChatRequest>& out) {
  if (bytes.size() > kWithinBudgetSize) return;
  json::Tokenizer tok(bytes);
  // Read where it is kept: a request is a large object to move.
  model::ChatRequest& chat = out.emplace();
  if (!model::chat_request_into(tok, chat) || !tok.finish() || tok.deepest() > json::kDefaultMaxNesting) out.reset();
}

// The refusal of a body as read_body gave it; else nothing, and the request carries the checked body on.
std::optional<Response> settle_body(Request& request, std::expected<std::string, server::ReadBodyError> bytes) {
  // Too large or cut off while arriving: either way the body cannot be taken as sent.
  if (!bytes) {
    if (bytes.error().kind == server::ReadBodyError::Kind::TimedOut) {
      return wire::path_error_response(request.path(), 408, kBodyTimedOutMessage);
    }
    if (bytes.error().kind == server::ReadBodyError::Kind::Malformed) {
      return wire::path_error_response(request.path(), 400, kBodyMalformedMessage);
    }
    return wire::path_error_response(request.path(), 413, kBodyTooLargeMessage);
  }

  const bool native = is_native_chat_path(request.path());
  std::optional<model::ChatRequest> chat;
  std::optional<nlohmann::json> value;
  if (native) read_chat_request_within_budget(*bytes, chat);
  if (!chat) {
    // A Gemini body is read into the value the wire layer converts; a native one the handler reads itself, and one
    // of the dialects whose usual form the wire layer converts from its text, are only checked, as the bounded read
    // would build them.
    std::expected<void, json::BoundedJsonFailure> checked;
    if (native || is_text_converted_path(request.path())) {
      checked = json::json_check_bounded(*bytes, json::REQUEST_JSON_BUDGET);
    } else if (auto read = json::json_from_slice_bounded(*bytes, json::REQUEST_JSON_BUDGET)) {
      value = std::move(*read);
    } else {
      checked = std::unexpected(std::move(read.error()));
    }
    if (!checked) {
      if (checked.error().exceeds_complexity_limit()) {
        return wire::path_error_response(request.path(), 413, kJsonTooComplexMessage);
      }
      return wire::path_error_response(request.path(), 400, kInvalidJsonMessage);
    }
  }

  const std::size_t size = bytes->size();
  request.body = server::body_from_bytes(std::move(*bytes));
  request.extensions.insert(CheckedJsonBody{request.body, size});
  // Moved into place once: a request is a large object to move through each wrapping on the way.
  CheckedJsonBody* carried = request.extensions.get<CheckedJsonBody>();
  carried->chat = std::move(chat);
  carried->value = std::move(value);
  return std::nullopt;
}

boost::asio::awaitable<Response> answer_now(Response answer) { co_return answer; }

boost::asio::awaitable<Response> check_body(const server::Service& inner, Request request) {
  auto reading = server::read_body(*request.body, kNativeBodyLimit);
  auto bytes = co_await std::move(reading);
  if (auto refused = settle_body(request, std::move(bytes))) co_return std::move(*refused);
  auto work = inner(std::move(request));
  co_return co_await std::move(work);
}

}  // namespace

server::Service native_body_limits(server::Service inner) {
  return [inner = std::move(inner)](Request&& request) -> boost::asio::awaitable<Response> {
    if (!wire::is_chat_request(request.method, request.path())) return inner(std::move(request));
    // A body the connection has buffered whole is checked here, without a coroutine of this layer's own.
    if (auto at_hand = server::read_body_at_hand(*request.body, kNativeBodyLimit)) {
      if (auto refused = settle_body(request, std::move(*at_hand))) return answer_now(std::move(*refused));
      return inner(std::move(request));
    }
    return check_body(inner, std::move(request));
  };
}

}  // namespace corvane::proxy
