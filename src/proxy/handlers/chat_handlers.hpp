#pragma once
// The chat handlers: POST "/v1/chat/stream" (chat_stream_handler) and the five chat paths that end in a whole
// answer or, when the request asks for it, a stream (chat_handler). They read the request, make the checks that
// are theirs, and hand the request to the chat entry point they are given; the entry point does the work.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "dispatch/usage_log.hpp"
#include "model/chat_request.hpp"
#include "proxy/lifetime/lifetime.hpp"
#include "proxy/server/service.hpp"
#include "proxy/state/proxy_state.hpp"

namespace corvane::proxy::handlers {

// What a handler hands to its entry point: the decoded request, the request's lifetime when the admission layer
// gave it one, and the request path without its query.
struct ChatCall {
  model::ChatRequest request;
  std::optional<LogicalRequestLifetime> lifetime;
  std::string path;
  std::shared_ptr<dispatch::HeldLogRecord> held_log;  // the request carried one: a client format finishes it
  // Keeps the state the entry point is given alive while the call runs (the handler has no frame of its own).
  std::shared_ptr<const ProxyState> state;
};

// One chat entry point as the handlers call it: the complete answer to the call. The handlers keep their own copy
// while they run.
using ChatEntryCall = std::function<boost::asio::awaitable<server::Response>(const ProxyState&, ChatCall)>;

// The body table first; then a lifetime that has run out (checked with the stream deadline, to which a lifetime
// still running switches) answers 504 for "/v1/chat/stream" and `stream_entry` is not called.
boost::asio::awaitable<server::Response> chat_stream_handler(std::shared_ptr<const ProxyState> state,
                                                             server::Request request,
                                                             ChatEntryCall stream_entry);

// The body table first; then `chat_entry`, which checks the lifetime itself.
boost::asio::awaitable<server::Response> chat_handler(std::shared_ptr<const ProxyState> state,
                                                      server::Request request, ChatEntryCall chat_entry);

}  // namespace corvane::proxy::handlers
