#pragma once
// The dispatch's chat entry points as the chat handlers call them, and the rendering of their replies.
#include "dispatch/chat_entry.hpp"
#include "proxy/handlers/chat_handlers.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy::handlers {

// The HTTP answer of a reply: the JSON answer (200 "application/json"), a plain-text error, the 504 lifetime answer
// of its path, the native event stream (200, no keep-alive), or proxy_error_response of a ProxyError.
server::Response render_chat_reply(dispatch::ChatReply reply);

// chat_stream_dispatch without the Responses flag, for "/v1/chat/stream".
ChatEntryCall stream_dispatch_entry();
// chat_with_fallback, for the five chat paths.
ChatEntryCall fallback_entry();

}  // namespace corvane::proxy::handlers
