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

// `early_expiry`: an expired lifetime is answered here, before anything goes upstream.
boost::asio::awaitable<server::Response> handle_chat(std::shared_ptr<const ProxyState> state, server::Request request,
                                                     ChatEntryCall entry, bool early_expiry) {
  // A body the body-limit layer holds in memory is read without a wait.
  auto chat = read_chat_request_at_hand(request);
  if (!chat) {
    auto reading = read_chat_request(request);
    auto read = co_await std::move(reading);
    chat.emplace(std::move(read));
  }
  if (!*chat) co_return std::move(chat->error());

  std::optional<LogicalRequestLifetime> lifetime = lifetime_of(request);
  // The request is released here, before anything goes upstream.
  if (early_expiry && lifetime && lifetime_expired(*lifetime, true)) {
    co_return lifetime_exceeded_response(kChatStreamPath);
  }

  ChatCall call{std::move(**chat), std::move(lifetime), std::string(request.path()), held_log_of(request)};
  auto dispatching = entry(*state, std::move(call));
  server::Response answer = co_await std::move(dispatching);
  co_return answer;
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
