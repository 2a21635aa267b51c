#include "dispatch/chat_entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "dispatch/convert.hpp"
#include "dispatch/logged_stream.hpp"
#include "dispatch/send/attempt_bookkeeping.hpp"
#include "dispatch/send/dispatch_policy.hpp"
#include "dispatch/stream_send.hpp"
#include "dispatch/unary_completion.hpp"
#include "json/dispose.hpp"
#include "catalog/global.hpp"
#include "json/lookup.hpp"
#include "model/native_answer.hpp"
#include "providers/registry_client.hpp"
#include "runtime/select.hpp"

namespace corvane::dispatch {

namespace asio = boost::asio;
using Json = nlohmann::json;
using gateway::GatewayError;
using send::AttemptError;

namespace {

// The non-streaming entry answers an expired lifetime in the native dialect whatever the path.
constexpr std::string_view kExpiredLifetimePath = "/v1/chat";
constexpr std::string_view kResponsesEntryPath = "/v1/responses";
constexpr std::string_view kNativeChatPath = "/v1/chat";
constexpr std::string_view kChatResponseWriteFailed = "failed to write chat response";

// The error the streaming entry's own resolution of `model` would meet (route, model member, provider), or none.
std::optional<GatewayError> stream_resolution_error(const providers::ProviderRegistry& registry,
                                                    const std::string& model) {
  Json probe = Json::object();
  probe["model"] = model;
  auto routed = providers::resolve_request_model(registry, probe);
  if (!routed) return std::move(routed.error());
  const Json& resolved = *routed ? **routed : probe;
  const auto member = resolved.find("model");
  if (member == resolved.end() || !member->is_string()) return GatewayError::missing_model();
  auto target = providers::resolve_provider_ref(registry, member->get_ref<const std::string&>());
  if (!target) return std::move(target.error());
  return std::nullopt;
}

// Defined with the other request-log helpers below.
void log_attempt_error(const ChatDispatchState& state, std::string_view provider, std::string_view model,
                       const GatewayError& error, std::chrono::steady_clock::time_point start);

struct OpenedStream {
  client::ChunkStreamPtr stream;
  std::string provider;
  std::string model;  // the resolved request's model, as the request log names it
};

// Why no stream was opened; the provider and model once the attempt was made (the request log names them).
struct StreamOpenFailure {
  GatewayError error;
  std::optional<OpenedStream> attempted;
};

// Resolution, client and the one streamed attempt; every error here is routed by stream_failure_reply.
asio::awaitable<std::expected<OpenedStream, StreamOpenFailure>> open_stream(const ChatDispatchState& state,
                                                                            AttemptPolicyHandle handle,
                                                                            const Json& request) {
  const providers::ProviderRegistry& registry = *state.registry;
  auto routed = providers::resolve_request_model(registry, request);
  if (!routed) co_return std::unexpected(StreamOpenFailure{std::move(routed.error()), std::nullopt});
  const Json& resolved = *routed ? **routed : request;
  const auto member = resolved.find("model");
  if (member == resolved.end() || !member->is_string()) {
    co_return std::unexpected(StreamOpenFailure{GatewayError::missing_model(), std::nullopt});
  }
  std::string model = member->get<std::string>();

  auto target = providers::resolve_provider(registry, model);
  if (!target) co_return std::unexpected(StreamOpenFailure{std::move(target.error()), std::nullopt});
  std::string provider_name(target->provider->name());

  auto client = providers::client_for_config(registry);
  if (!client) co_return std::unexpected(StreamOpenFailure{std::move(client.error()), std::nullopt});

  auto policy = std::make_shared<send::DispatchPolicyContext>(std::move(handle));
  auto sending = send_stream_request(target->provider, target->model, std::move(policy), *client, resolved);
  auto sent = co_await std::move(sending);

  if (sent) {
    send::breaker_hook(*client, *target->provider, nullptr);
  } else if (sent.error().is(AttemptError::Kind::Upstream)) {
    send::breaker_hook(*client, *target->provider, &sent.error().error);
  }
  if (!sent) {
    co_return std::unexpected(StreamOpenFailure{attempt_error_from_outcome(attempt_failure_from(sent.error())),
                                                OpenedStream{nullptr, std::move(provider_name), std::move(model)}});
  }
  co_return OpenedStream{std::move(*sent), std::move(provider_name), std::move(model)};
}

}  // namespace

AttemptFailure attempt_failure_from(const AttemptError& error) {
  using Kind = AttemptError::Kind;
  switch (error.kind) {
    case Kind::Upstream: return UpstreamFailure{error.error};
    case Kind::Invalid: return ProcessingFailure{error.error};
    case Kind::TimedOut: return BodyTimeout{error.error};
    case Kind::LifetimeExpired: return DeadlineExceeded{error.error};
    case Kind::Refused: return Refused{AttemptRefusal{error.retry_after, error.reason}};
    case Kind::PolicyFailed: return PolicyFailure{error.failure == client::PolicyFailure::ObservationFailed};
  }
  return UpstreamFailure{error.error};
}

ChatReply stream_failure_reply(GatewayError error, std::chrono::milliseconds queue_timeout, bool responses) {
  if (error.is(GatewayError::Kind::ProviderError) && is_policy_error_text(error.text) &&
      (error.text != kLogicalTimeout || error.status == 504)) {
    return dispatch_error_to_proxy_error(std::move(error), queue_timeout);
  }
  return ChatEventStream{std::unexpected(std::move(error)), responses};
}

asio::awaitable<ChatReply> chat_stream_dispatch(const ChatDispatchState& state, RequestLifetimePort* lifetime,
                                                const model::ChatRequest& request, bool responses,
                                                EarlyStreamFailure early) {
  const bool whole_answer = early == EarlyStreamFailure::WholeAnswer;
  auto converted = chat_request_to_json(*state.registry, request);
  if (!converted && whole_answer) {
    co_return dispatch_error_to_proxy_error(std::move(converted.error()), state.limits.queue_timeout);
  }
  if (!converted) {
    // The conversion resolves the model too; what that resolution fails with is reported in the event stream, as
    // if the entry's own resolution had met it, since clients read that event. Everything else is an HTTP error.
    const auto resolution = stream_resolution_error(*state.registry, request.model);
    if (resolution && *resolution == converted.error()) {
      co_return ChatEventStream{std::unexpected(std::move(converted.error())), responses};
    }
    co_return ProxyError{std::move(converted.error())};
  }

  std::optional<MonoTime> deadline;
  if (lifetime != nullptr) deadline = lifetime->deadline();
  AttemptPolicyHandle handle = attempt_policy_handle_new(state.rate_limiter, state.limits, deadline);
  const auto start = std::chrono::steady_clock::now();

  auto opening = open_stream(state, std::move(handle), *converted);
  auto opened = co_await std::move(opening);
  if (!opened && whole_answer) {
    StreamOpenFailure& failure = opened.error();
    if (failure.attempted) {
      log_attempt_error(state, failure.attempted->provider, failure.attempted->model, failure.error, start);
    }
    co_return dispatch_error_to_proxy_error(std::move(failure.error), state.limits.queue_timeout);
  }
  if (!opened) co_return stream_failure_reply(std::move(opened.error().error), state.limits.queue_timeout, responses);

  client::ChunkStreamPtr stream = std::move(opened->stream);
  if (state.usage_log) {
    stream = logged_stream(state.usage_log, std::move(opened->provider), std::move(opened->model), start,
                           std::move(stream), state.held_log, deadline);
  }
  co_return ChatEventStream{std::move(stream), responses};
}

namespace {

// What an entry's attempts ended with: the answer and the provider of the candidate that gave it, or the error.
struct AnsweredAttempt {
  WholeAnswer answer;
  std::string provider;
};
using AttemptsResult = std::expected<AnsweredAttempt, GatewayError>;

std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

void log_attempt_success(const ChatDispatchState& state, std::string_view provider, std::string_view model,
                         const WholeAnswer& answer, std::chrono::steady_clock::time_point start) {
  if (!state.usage_log) return;
  UsageLogRecord record = answer.plain
                              ? usage_log_success_record(provider, model, *answer.plain, elapsed_since(start))
                              : usage_log_success_record(provider, model, answer.answer, elapsed_since(start));
  if (state.held_log) {
    state.held_log->hold(state.usage_log, std::move(record));
  } else {
    write_usage_log_record(*state.usage_log, record);
  }
}

void log_attempt_error(const ChatDispatchState& state, std::string_view provider, std::string_view model,
                       const GatewayError& error, std::chrono::steady_clock::time_point start) {
  if (state.usage_log) {
    write_usage_log_record(*state.usage_log, usage_log_error_record(provider, model, gateway_error_to_string(error),
                                                                    elapsed_since(start)));
  }
}

// A completion's answer, or its failure as the attempt loops weigh it.
std::expected<WholeAnswer, AttemptFailure> collected_outcome(std::expected<WholeAnswer, AttemptError> completed) {
  if (!completed) return std::unexpected(attempt_failure_from(completed.error()));
  return std::move(*completed);
}

// The breaker hook for the attempts it hears of: a success and an upstream failure.
void record_attempt_end(const client::UpstreamClient& client, const providers::Provider& provider,
                        const std::expected<WholeAnswer, AttemptFailure>& outcome) {
  if (outcome) {
    send::breaker_hook(client, provider, nullptr);
  } else if (const auto* upstream = std::get_if<UpstreamFailure>(&outcome.error())) {
    send::breaker_hook(client, provider, &upstream->error);
  }
}

bool fallback_retryable(const FallbackPlan& plan, const GatewayError& error) {
  if (error.is(GatewayError::Kind::Http)) return true;
  if (!error.is(GatewayError::Kind::ProviderError)) return false;
  return std::find(plan.retry_on.begin(), plan.retry_on.end(), error.status) != plan.retry_on.end();
}

// May the next attempt at `provider` go? An off breaker and an untracked provider let it; a tripped one only as
// the probe, which is kept (in `probe`) until the attempt's end is recorded.
bool breaker_lets_through(gateway::CircuitBreaker* breaker, std::string_view provider, gateway::BreakerProbe& probe) {
  if (breaker == nullptr || breaker->settings().trip_threshold == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  if (!gateway::breaker_is_tracked(*breaker, provider)) return true;
  probe = gateway::breaker_allows(*breaker, provider, now);
  return static_cast<bool>(probe);
}

struct FallbackRun {
  std::vector<std::string> failures;
  std::set<std::string, std::less<>> refused_providers;
  std::optional<GatewayError> last_refusal;
  bool attempted_after_refusal = false;
  // The last upstream answer the run met was a rate limit, and its retry-after.
  bool rate_limited = false;
  std::optional<std::chrono::nanoseconds> rate_limit_retry_after;

  // Notes the failure of an attempt that reached an upstream. A transport error says nothing about the upstream's
  // state and leaves the note as it was.
  void reached(const GatewayError& error) {
    if (error.is(GatewayError::Kind::Http)) return;
    rate_limited = error.is(GatewayError::Kind::ProviderError) && error.status == 429;
    rate_limit_retry_after = rate_limited ? error.retry_after : std::nullopt;
  }

  // Every candidate failed: a run whose last upstream answer was a rate limit says so, as one model's would.
  GatewayError all_failed() {
    GatewayError error = GatewayError::all_failed(std::move(failures));
    if (rate_limited) {
      error.status = 429;
      error.retry_after = rate_limit_retry_after;
    }
    return error;
  }
};

asio::awaitable<AttemptsResult> fallback_loop(const ChatDispatchState& state, const model::ChatRequest& request,
                                              const Json& canonical, send::AttemptPolicyContext* policy) {
  const providers::ProviderRegistry& registry = *state.registry;
  const FallbackPlan plan = fallback_plan(request);
  std::vector<std::string> candidates = plan.candidates;
  if (candidates.empty()) {
    const auto member = canonical.find("model");
    if (member == canonical.end() || !member->is_string()) co_return std::unexpected(GatewayError::missing_model());
    candidates.push_back(member->get<std::string>());
  }

  FallbackRun run;
  auto client = providers::client_for_config(registry);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const auto fail = [&run](std::string_view candidate, const GatewayError& error) {
    run.failures.push_back(fmt::format("{}: {}", candidate, gateway_error_to_string(error)));
  };

  for (const std::string& candidate : candidates) {
    Json attempt_request = canonical;
    attempt_request["model"] = candidate;
    auto routed = providers::resolve_request_model(registry, attempt_request);
    if (!routed) {
      fail(candidate, routed.error());
      continue;
    }
    if (*routed) attempt_request = std::move(**routed);
    auto target = providers::resolve_provider_ref(registry, candidate);
    if (!target) {
      fail(candidate, target.error());
      continue;
    }
    const providers::Provider& provider = *target->provider;
    const std::string provider_name(provider.name());
    const model::WireFormat wire = provider.wire_for_model(target->model);
    if (!run.refused_providers.empty()) {
      if (run.refused_providers.contains(provider_name)) {
        run.failures.push_back(
            fmt::format("{}: skipped provider {} after attempt policy refusal", candidate, provider_name));
        continue;
      }
      run.attempted_after_refusal = true;
    }

    std::chrono::nanoseconds backoff = plan.initial_backoff;
    for (std::uint32_t attempt = 0;; ++attempt) {
      gateway::BreakerProbe probe;
      if (!breaker_lets_through(registry.breaker.get(), provider_name, probe)) {
        run.failures.push_back(fmt::format("{}: circuit open for provider {}", candidate, provider_name));
        break;
      }
      const auto attempt_start = std::chrono::steady_clock::now();
      auto collecting = collect_streamed_answer(provider, target->model, wire, attempt_request, policy, *client);
      auto outcome = co_await std::move(collecting);
      record_attempt_end(*client, provider, outcome);
      probe.release();
      if (outcome) {
        log_attempt_success(state, provider_name, candidate, *outcome, attempt_start);
        co_return AnsweredAttempt{std::move(*outcome), provider_name};
      }

      const AttemptFailure& failure = outcome.error();
      if (const auto* upstream = std::get_if<UpstreamFailure>(&failure)) {
        run.reached(upstream->error);
        if (fallback_retryable(plan, upstream->error) && attempt < plan.max_retries) {
          run.failures.push_back(
              fmt::format("{} (attempt {}): {}", candidate, attempt + 1, gateway_error_to_string(upstream->error)));
          auto waiting = runtime::sleep_for(backoff);
          co_await std::move(waiting);
          backoff *= 2;
          continue;
        }
        log_attempt_error(state, provider_name, candidate, upstream->error, attempt_start);
        fail(candidate, upstream->error);
        break;
      }
      if (const auto* processing = std::get_if<ProcessingFailure>(&failure)) {
        run.reached(processing->error);
        log_attempt_error(state, provider_name, candidate, processing->error, attempt_start);
        fail(candidate, processing->error);
        break;
      }
      if (const auto* timeout = std::get_if<BodyTimeout>(&failure)) {
        run.reached(timeout->error);
        log_attempt_error(state, provider_name, candidate, timeout->error, attempt_start);
        if (!fallback_retryable(plan, timeout->error)) co_return std::unexpected(timeout->error);
        fail(candidate, timeout->error);
        break;
      }
      if (const auto* deadline = std::get_if<DeadlineExceeded>(&failure)) {
        log_attempt_error(state, provider_name, candidate, deadline->error, attempt_start);
        co_return std::unexpected(deadline->error);
      }
      if (const auto* refused = std::get_if<Refused>(&failure)) {
        GatewayError error = attempt_refusal_error(refused->refusal);
        if (refused->refusal.reason == static_cast<std::uint8_t>(RefusalReason::ProviderLimit)) {
          fail(candidate, error);
          run.refused_providers.insert(provider_name);
          run.last_refusal = std::move(error);
          run.attempted_after_refusal = false;
          break;
        }
        log_attempt_error(state, provider_name, candidate, error, attempt_start);
        co_return std::unexpected(std::move(error));
      }
      const GatewayError error = policy_failure_error(std::get<PolicyFailure>(failure).observation);
      log_attempt_error(state, provider_name, candidate, error, attempt_start);
      co_return std::unexpected(error);
    }
  }

  if (run.last_refusal && !run.attempted_after_refusal) co_return std::unexpected(std::move(*run.last_refusal));
  co_return std::unexpected(run.all_failed());
}

// The native answer of an attempt's answer, whichever form it came in.
model::ChatResponse native_answer(WholeAnswer& answer, std::string_view provider, std::uint64_t latency_ms) {
  if (answer.plain) return chat_response_from_plain(std::move(*answer.plain), provider, latency_ms);
  model::ChatResponse response = chat_response_from_json(std::move(answer.answer), provider, latency_ms);
  json::dispose(answer.answer);
  return response;
}

ChatReply json_answer(const model::ChatResponse& response) {
  std::string body;
  if (!model::write_chat_response_json(response, body)) {
    return ChatTextError{500, std::string(kChatResponseWriteFailed)};
  }
  return ChatJsonAnswer{std::move(body), nullptr};
}

// The native answer, attributed to the provider of the candidate that answered: the one that saw the request,
// whatever provider the served model's name would resolve to. `keep` keeps the typed answer beside its text.
ChatReply answer_reply(AnsweredAttempt answered, std::chrono::steady_clock::time_point request_start, bool keep) {
  const std::string provider = std::move(answered.provider);
  const auto elapsed = std::chrono::steady_clock::now() - request_start;
  const auto latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (!keep) return json_answer(native_answer(answered.answer, provider, latency_ms));
  // The client format renders the typed answer; it writes the native text from it only should it need that.
  return ChatJsonAnswer{std::string(),
                        std::make_shared<const model::ChatResponse>(native_answer(answered.answer, provider, latency_ms))};
}

}  // namespace

FallbackPlan fallback_plan(const model::ChatRequest& request) {
  FallbackPlan plan;
  plan.candidates.push_back(request.model);
  if (request.fallback)
    plan.candidates.insert(plan.candidates.end(), request.fallback->begin(), request.fallback->end());
  return plan;
}

asio::awaitable<std::expected<WholeAnswer, AttemptFailure>> collect_streamed_answer(
    const providers::Provider& provider, std::string_view model, model::WireFormat wire, Json request,
    send::AttemptPolicyContext* policy, const client::UpstreamClient& client) {
  auto completing = whole_completion(provider, model, wire, std::move(request), client, policy);
  auto completed = co_await std::move(completing);
  co_return collected_outcome(std::move(completed));
}

namespace {

// A request whose upstream call is written straight from it, with the provider it goes to.
struct WrittenCall {
  providers::ResolvedProviderRef target;
  gateway::UpstreamRequest call;
};

// The call of a request without fallback models that needs none of the resolution's JSON: its model names no
// route, its provider writes it at hand (Provider::written_chat_call, which leaves out whatever a check, the
// contract or a preparation step reads), the limiter does not weigh its body, and there is a catalogue to make
// the contract from (one that asks nothing of such a request's answer). Nothing otherwise, and nothing where the
// resolution would fail: the tree way then gives the request its answer or error.
std::optional<WrittenCall> written_call(const ChatDispatchState& state, const model::ChatRequest& request) {
  // What the writer declines anyway, before the resolution is paid for twice.
  if (request.fallback || request.x_cache || request.x_shim || request.response_format) return std::nullopt;
  const providers::ProviderRegistry& registry = *state.registry;
  const auto route = providers::named_route_target(registry, request.model);
  if (!route || *route != nullptr) return std::nullopt;
  auto resolved = providers::resolve_provider_ref(registry, request.model);
  if (!resolved) return std::nullopt;
  if (!catalog::catalog_global()) return std::nullopt;
  const providers::Provider& provider = *resolved->provider;
  if (state.rate_limiter == nullptr || state.rate_limiter->weighs_cost(provider.name())) return std::nullopt;
  auto call = provider.written_chat_call(resolved->model, request);
  if (!call) return std::nullopt;
  return WrittenCall{std::move(*resolved), std::move(*call)};
}

// `owned`, when given, is `request` itself, which the caller is done with: a request without fallback models then
// moves its messages into the upstream request.
asio::awaitable<ChatReply> fallback_entry(const ChatDispatchState& state, RequestLifetimePort* lifetime,
                                          std::string_view path, const model::ChatRequest& request,
                                          model::ChatRequest* owned) {
  std::optional<MonoTime> deadline;
  if (lifetime != nullptr) {
    if (lifetime->expired(request.stream)) co_return ChatLifetimeExceeded{std::string(kExpiredLifetimePath)};
    deadline = lifetime->deadline();
  }
  if (request.stream) {
    const EarlyStreamFailure early =
        path == kNativeChatPath ? EarlyStreamFailure::ErrorEvent : EarlyStreamFailure::WholeAnswer;
    auto streaming = chat_stream_dispatch(state, lifetime, request, path == kResponsesEntryPath, early);
    auto reply = co_await std::move(streaming);
    co_return reply;
  }

  const providers::ProviderRegistry& registry = *state.registry;
  const std::chrono::milliseconds queue_timeout = state.limits.queue_timeout;
  // With fallback models every candidate, the first included, applies its own route to the unrouted request: a
  // first model that does not resolve is one candidate failure, and its route's members reach no other candidate.
  const bool routes_per_candidate = request.fallback && !request.fallback->empty();
  std::optional<Json> unrouted;
  std::optional<ResolvedChatRequest> canonical;
  std::optional<WrittenCall> written;
  if (routes_per_candidate) {
    auto built = unrouted_chat_request(request);
    if (!built) co_return dispatch_error_to_proxy_error(std::move(built.error()), queue_timeout);
    auto checked = fallback_requests(registry, *built, fallback_plan(request).candidates);
    if (!checked) co_return dispatch_error_to_proxy_error(std::move(checked.error()), queue_timeout);
    unrouted = std::move(*built);
  } else {
    written = written_call(state, request);
    if (!written) {
      // With fallback models (even an empty list) the loop below reads the request again.
      auto resolved = owned != nullptr && !request.fallback ? resolve_chat_request(registry, std::move(*owned))
                                                            : resolve_chat_request(registry, request);
      if (!resolved) co_return dispatch_error_to_proxy_error(std::move(resolved.error()), queue_timeout);
      canonical = std::move(*resolved);
    }
  }

  const auto request_start = std::chrono::steady_clock::now();
  send::DispatchPolicyContext policy(attempt_policy_handle_new(state.rate_limiter, state.limits, deadline));
  AttemptsResult result;
  if (request.fallback) {
    const Json& first = routes_per_candidate ? *unrouted : canonical->request;
    auto looping = fallback_loop(state, request, first, &policy);
    result = co_await std::move(looping);
  } else {
    // The conversion routed the request and resolved its model, and a route's model names no route in turn: the
    // request goes as it is to the provider found then. Written out here rather than as a coroutine of its own:
    // one frame less to start and finish per request.
    auto client = providers::client_for_config(registry);
    if (!client) co_return dispatch_error_to_proxy_error(std::move(client.error()), queue_timeout);
    // A written request's model named no route: it is the resolved request's model as written.
    const std::string model = written ? request.model : *json::text_member(canonical->request, "model");
    const providers::Provider& provider = written ? *written->target.provider : *canonical->target.provider;
    const std::string provider_name(provider.name());

    const auto attempt_start = std::chrono::steady_clock::now();
    // collect_streamed_answer's work without its frame.
    std::expected<WholeAnswer, AttemptError> completed;
    if (written) {
      // The written call stays in this frame until the attempt completes.
      auto attempting = unary_attempt(provider, written->target.model, *client, &policy, Json(), true, &written->call);
      auto attempted = co_await std::move(attempting);
      completed = written_answer(std::move(attempted));
    } else {
      auto completing = whole_completion(provider, canonical->target.model, canonical->wire,
                                         std::move(canonical->request), *client, &policy);
      completed = co_await std::move(completing);
    }
    auto outcome = collected_outcome(std::move(completed));
    record_attempt_end(*client, provider, outcome);
    if (outcome) {
      log_attempt_success(state, provider_name, model, *outcome, attempt_start);
      result = AnsweredAttempt{std::move(*outcome), provider_name};
    } else {
      GatewayError error = attempt_error_from_outcome(outcome.error());
      log_attempt_error(state, provider_name, model, error, attempt_start);
      result = std::unexpected(std::move(error));
    }
  }
  if (!result) co_return dispatch_error_to_proxy_error(std::move(result.error()), queue_timeout);
  co_return answer_reply(std::move(*result), request_start, state.held_log != nullptr);
}

}  // namespace

asio::awaitable<ChatReply> chat_with_fallback(const ChatDispatchState& state, RequestLifetimePort* lifetime,
                                              std::string_view path, const model::ChatRequest& request) {
  return fallback_entry(state, lifetime, path, request, nullptr);
}

asio::awaitable<ChatReply> chat_with_fallback(const ChatDispatchState& state, RequestLifetimePort* lifetime,
                                              std::string_view path, model::ChatRequest&& request) {
  return fallback_entry(state, lifetime, path, request, &request);
}

}  // namespace corvane::dispatch
