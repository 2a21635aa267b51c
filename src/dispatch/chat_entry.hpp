#pragma once
// The chat entry points behind the proxy's chat handlers: the streaming entry, which sends a request to its one
// model and hands the upstream's event stream back, and the non-streaming entry with its fallback plan. What they
// share with the proxy lives here: the state the proxy keeps for them, the port through which they see the
// request's logical lifetime, and the reply the proxy renders. Nothing here knows the proxy itself.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/chunk_stream.hpp"
#include "client/upstream_client.hpp"
#include "dispatch/admission.hpp"
#include "dispatch/attempt_policy.hpp"
#include "dispatch/dispatch_error.hpp"
#include "dispatch/rate_limiter.hpp"
#include "dispatch/send/attempt_error.hpp"
#include "dispatch/send/policy_port.hpp"
#include "dispatch/unary_completion.hpp"
#include "dispatch/usage_log.hpp"
#include "gateway/gateway_error.hpp"
#include "model/chat_request.hpp"
#include "model/native_answer.hpp"
#include "providers/provider.hpp"
#include "providers/registry.hpp"

namespace corvane::dispatch {

// What the proxy's shared state holds for the chat entry points; built once at proxy start.
struct ChatDispatchState {
  std::shared_ptr<const providers::ProviderRegistry> registry;  // routes, providers and the circuit breaker
  std::shared_ptr<UsageLog> usage_log;                          // none: no request log
  std::shared_ptr<RateLimiter> rate_limiter;
  ConcurrencyLimits limits;  // both semaphores and the queue timeout (also the retry-after of Overloaded)
  // Set per request when a client format finishes the answer: the success record waits there for its verdict.
  std::shared_ptr<HeldLogRecord> held_log;
};

// The request's logical lifetime as the entry points see it. The proxy implements it over its own lifetime record;
// a request without a lifetime passes none.
class RequestLifetimePort {
 public:
  virtual ~RequestLifetimePort() = default;
  // True when the deadline in force has passed. With `use_stream_deadline`, a lifetime that has not expired first
  // switches to its stream deadline.
  virtual bool expired(bool use_stream_deadline) = 0;
  // The deadline in force now, read under the lifetime's lock.
  virtual MonoTime deadline() const = 0;
};

// The replies of the entry points, which the proxy's handlers render.
struct ChatJsonAnswer {  // 200, "application/json"
  std::string body;
  // The answer, kept instead of its text when a client format renders it (the state's held_log is set): the body is
  // then left empty, for the client format to write (model::write_chat_response_json) only should it need the text.
  std::shared_ptr<const model::ChatResponse> response = nullptr;
};
struct ChatTextError {  // "text/plain; charset=utf-8"
  std::uint16_t status = 500;
  std::string text;
};
struct ChatLifetimeExceeded {  // the 504 lifetime answer in the dialect of `path`
  std::string path;
};
// A 200 event stream: the chunk stream, or the one error that is its only event. `responses` selects the Responses
// event form.
struct ChatEventStream {
  std::expected<client::ChunkStreamPtr, gateway::GatewayError> outcome;
  bool responses = false;
};
using ChatReply = std::variant<ChatJsonAnswer, ChatTextError, ChatLifetimeExceeded, ChatEventStream, ProxyError>;

// The failure of one attempt as the entry points react to it; each kind maps to the variant of the same index
// (Upstream, Invalid, TimedOut, LifetimeExpired, Refused, PolicyFailed to UpstreamFailure, ProcessingFailure,
// BodyTimeout, DeadlineExceeded, Refused, PolicyFailure).
AttemptFailure attempt_failure_from(const send::AttemptError& error);

// How the streaming entry answers an error met before its stream started: a policy refusal (any of the six refusal
// texts) or the 504 logical time-out becomes the mapped ProxyError, an HTTP error; everything else is the event
// stream whose only event is the error.
ChatReply stream_failure_reply(gateway::GatewayError error, std::chrono::milliseconds queue_timeout, bool responses);

// How a stream that failed before the upstream answered it is reported. The native stream reports it in its event
// stream; a client format's stream answers as the same whole request would (its status, retry-after and error, and
// its request-log record), since clients do not retry a 200.
enum class EarlyStreamFailure : bool { ErrorEvent, WholeAnswer };

// Answers a request that asks to stream: one attempt at its model (its fallback list is not used), no retry here and
// no breaker check before it. Conversion errors are HTTP errors; so are refusals and the logical time-out; any other
// failure before the stream starts is reported as `early` says. A started stream writes its request-log record when
// the state has a log. `state`, `lifetime` and `request` are borrowed until the call completes.
boost::asio::awaitable<ChatReply> chat_stream_dispatch(const ChatDispatchState& state, RequestLifetimePort* lifetime,
                                                       const model::ChatRequest& request, bool responses,
                                                       EarlyStreamFailure early = EarlyStreamFailure::ErrorEvent);

// The fixed plan of a request that has a `fallback` member (an empty list counts): its model, then each fallback
// entry as written; every candidate gets up to `max_retries` retries on a transport error or a status of
// `retry_on`, after waits of `initial_backoff`, doubled each time.
struct FallbackPlan {
  std::vector<std::string> candidates;
  std::array<std::uint16_t, 5> retry_on{429, 500, 502, 503, 529};
  std::chrono::milliseconds initial_backoff{500};
  std::uint32_t max_retries = 2;
};

FallbackPlan fallback_plan(const model::ChatRequest& request);

// One non-streaming attempt whose answer is returned whole: the priced canonical answer under the request's
// output contract (or the typed form of a common one, see whole_completion), or why there is none. `wire` is that
// of the provider's scope for `model`. The request is taken (a caller done with it moves it in); everything else is
// borrowed until the call completes.
boost::asio::awaitable<std::expected<WholeAnswer, AttemptFailure>> collect_streamed_answer(
    const providers::Provider& provider, std::string_view model, model::WireFormat wire, nlohmann::json request,
    send::AttemptPolicyContext* policy, const client::UpstreamClient& client);

// The body of the chat handlers: the lifetime check, streaming requests handed to chat_stream_dispatch (with the
// Responses form for "/v1/responses", and early failures as whole answers on every path but the native "/v1/chat"),
// then one attempt, or the fallback loop when the request has `fallback`;
// the answer as the native chat response. `path` is the request's path without the query. Everything is borrowed
// until the call completes.
boost::asio::awaitable<ChatReply> chat_with_fallback(const ChatDispatchState& state, RequestLifetimePort* lifetime,
                                                     std::string_view path, const model::ChatRequest& request);
// The same for a request the caller is done with (still borrowed until the call completes): its messages may move
// into the upstream request instead of being copied.
boost::asio::awaitable<ChatReply> chat_with_fallback(const ChatDispatchState& state, RequestLifetimePort* lifetime,
                                                     std::string_view path, model::ChatRequest&& request);

}  // namespace corvane::dispatch
