#include "proxy/handlers/chat_handlers.hpp"

#include <utility>

#include "proxy/handlers/chat_body.hpp"

namespace corvane::proxy::handlers {
namespace {

constexpr std::string_view kChatStreamPath = "/v1/chat/stream";

std::optional<LogicalRequestLifetime> lifetime_of(const server::Request& request) {
  if (const auto* lifetime = request.extensions.get<LogicalRequestLifetime>()) return *lifetime;
  return std::nullopt;
}

std::shared_ptr<dispatch::HeldLogRecord> held_log_of(const server::Request& request) {
  if (const auto* held = request.extensions.get<std::shared_ptr<dispatch::HeldLogRecord>>()) return *held;
  return nullptr;
}

boost::asio::awaitable<server::Response> answer_now(server::Response answer) { co_return answer; }

// The rest of the handling once the request is read: the lifetime check, then the entry point's call.
// `early_expiry`: an expired lifetime is answered here, before anything goes upstream.
boost::asio::awaitable<server::Response> call_entry(std::shared_ptr<const ProxyState> state,
                                                    const server::Request& request, model::ChatRequest&& chat,
                                                    const ChatEntryCall& entry, bool early_expiry) {
  std::optional<LogicalRequestLifetime> lifetime = lifetime_of(request);
  if (early_expiry && lifetime && lifetime_expired(*lifetime, true)) {
    return answer_now(lifetime_exceeded_response(kChatStreamPath));
  }
  const ProxyState& held = *state;
  ChatCall call{std::move(chat), std::move(lifetime), std::string(request.path()), held_log_of(request),
                std::move(state)};
  return entry(held, std::move(call));
}

boost::asio::awaitable<server::Response> read_and_handle(std::shared_ptr<const ProxyState> state,
                                                         server::Request request, ChatEntryCall entry,
                                                         bool early_expiry) {
  auto reading = read_chat_request(request);
  auto read = co_await std::move(reading);
  if (!read) co_return std::move(read.error());
  auto dispatching = call_entry(std::move(state), request, std::move(*read), entry, early_expiry);
  server::Response answer = co_await std::move(dispatching);
  co_return answer;
}

boost::asio::awaitable<server::Response> handle_chat(std::shared_ptr<const ProxyState> state, server::Request&& request,
                                                     ChatEntryCall entry, bool early_expiry) {
  // A body the body-limit layer holds in memory is read without a wait, and the call goes on without a coroutine
  // of the handler's own, when nothing of the handler's needs to outlive the call: an entry point that is a plain
  // function holds no state of its own, and the call keeps the proxy state.
  using EntryFunction = boost::asio::awaitable<server::Response> (*)(const ProxyState&, ChatCall);
  if (entry.target<EntryFunction>() == nullptr) {
    return read_and_handle(std::move(state), std::move(request), std::move(entry), early_expiry);
  }
  auto chat = read_chat_request_at_hand(request);
  if (!chat) return read_and_handle(std::move(state), std::move(request), std::move(entry), early_expiry);
  if (!*chat) return answer_now(std::move(chat->error()));
  return call_entry(std::move(state), request, std::move(**chat), entry, early_expiry);
}

}  // namespace

boost::asio::awaitable<server::Response> chat_stream_handler(std::shared_ptr<const ProxyState> state,
                                                             server::Request request,
                                                             ChatEntryCall stream_entry) {
  return handle_chat(std::move(state), std::move(request), std::move(stream_entry), true);
}

boost::asio::awaitable<server::Response> chat_handler(std::shared_ptr<const ProxyState> state,
                                                      server::Request request, ChatEntryCall chat_entry) {
  return handle_chat(std::move(state), std::move(request), std::move(chat_entry), false);
}

}  // namespace corvane::proxy::handlers
