/*
 * Connects the chat handlers to the dispatch. Each entry coroutine wraps the call's optional
 * lifetime in a port, picks the dispatch state, awaits the dispatch and passes its ChatReply to
 * render_chat_reply, which turns the alternative it holds into an HTTP response. The port and any
 * copied state live in the coroutine frame, because the dispatch is given only a pointer and a
 * reference to them.
 */
#include "proxy/handlers/chat_entry_calls.hpp"

#include <optional>
#include <utility>

#include "proxy/error/error_response.hpp"
#include "proxy/handlers/chat_body.hpp"
#include "proxy/handlers/chat_stream_events.hpp"
#include "proxy/lifetime/lifetime_port.hpp"
#include "proxy/wire/plain_answer.hpp"

namespace corvane::proxy::handlers {
namespace {

struct ReplyRenderer {
  server::Response operator()(dispatch::ChatJsonAnswer& answer) const {
    // Read before the move below, which leaves the body's length unspecified.
    const std::size_t size = answer.body.size();
    server::Response response = server::Response::text(200, std::move(answer.body), "application/json");
    // A client format renders the typed answer rather than reading the body back (left empty for it then).
    if (answer.response) response.extensions.insert(wire::NativeAnswerValue{std::move(answer.response), size});
    return response;
  }
  server::Response operator()(dispatch::ChatTextError& error) const {
    return server::Response::text(error.status, std::move(error.text), kPlainTextUtf8);
  }
  server::Response operator()(dispatch::ChatLifetimeExceeded& exceeded) const {
    return lifetime_exceeded_response(exceeded.path);
  }
  // An outcome that holds an error still answers 200: the failure goes out as an "error" event in
  // the body.
  server::Response operator()(dispatch::ChatEventStream& stream) const {
    return event_stream_response(chat_stream_sse_events(std::move(stream.outcome), stream.responses));
  }
  server::Response operator()(dispatch::ProxyError& error) const { return proxy_error_response(error); }
};

// The dispatch state of one call: the proxy's own, or a copy that carries the call's held log record.
const dispatch::ChatDispatchState& dispatch_state(const ProxyState& state, const ChatCall& call,
                                                  std::optional<dispatch::ChatDispatchState>& own) {
  // `own` belongs to the caller, so the returned reference stays valid after this function
  // returns. The shared state is const and serves other calls too, so the held log goes into a
  // copy.
  if (!call.held_log) return state.dispatch;
  own.emplace(state.dispatch);
  own->held_log = call.held_log;
  return *own;
}

boost::asio::awaitable<server::Response> call_stream_dispatch(const ProxyState& state, ChatCall call) {
  std::optional<LifetimePort> port;
  if (call.lifetime) port.emplace(*call.lifetime);
  // Null when the request carried no lifetime.
  dispatch::RequestLifetimePort* lifetime = port ? &*port : nullptr;
  std::optional<dispatch::ChatDispatchState> own;
  const dispatch::ChatDispatchState& dispatch = dispatch_state(state, call, own);
  auto dispatching = dispatch::chat_stream_dispatch(dispatch, lifetime, call.request, false);
  dispatch::ChatReply reply = co_await std::move(dispatching);
  co_return render_chat_reply(std::move(reply));
}

boost::asio::awaitable<server::Response> call_with_fallback(const ProxyState& state, ChatCall call) {
  std::optional<LifetimePort> port;
  if (call.lifetime) port.emplace(*call.lifetime);
  dispatch::RequestLifetimePort* lifetime = port ? &*port : nullptr;
  std::optional<dispatch::ChatDispatchState> own;
  const dispatch::ChatDispatchState& dispatch = dispatch_state(state, call, own);
  // The request is moved here, so `call.request` must not be read afterwards.
  auto dispatching = dispatch::chat_with_fallback(dispatch, lifetime, call.path, std::move(call.request));
  dispatch::ChatReply reply = co_await std::move(dispatching);
  co_return render_chat_reply(std::move(reply));
}

}  // namespace

server::Response render_chat_reply(dispatch::ChatReply reply) { return std::visit(ReplyRenderer{}, reply); }

// A plain function pointer on purpose: handle_chat looks for exactly this target type before it
// skips its own coroutine. A lambda would take the slower read_and_handle path.
ChatEntryCall stream_dispatch_entry() { return call_stream_dispatch; }

ChatEntryCall fallback_entry() { return call_with_fallback; }

}  // namespace corvane::proxy::handlers
