#include "dispatch/chat_entry.hpp"

#include <optional>
#include <utility>

#include "dispatch/convert.hpp"
#include "dispatch/logged_stream.hpp"
#include "dispatch/send/attempt_bookkeeping.hpp"
#include "dispatch/send/dispatch_policy.hpp"
#include "dispatch/stream_send.hpp"
#include "providers/registry_client.hpp"

namespace corvane::dispatch {

namespace asio = boost::asio;
using Json = nlohmann::json;
using gateway::GatewayError;
using send::AttemptError;

namespace {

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

struct OpenedStream {
  client::ChunkStreamPtr stream;
  std::string provider;
  std::string model;  // the resolved request's model, as the request log names it
};

// Resolution, client and the one streamed attempt; every error here is routed by stream_failure_reply.
asio::awaitable<std::expected<OpenedStream, GatewayError>> open_stream(const ChatDispatchState& state,
                                                                      AttemptPolicyHandle handle,
                                                                      const Json& request) {
  const providers::ProviderRegistry& registry = *state.registry;
  auto routed = providers::resolve_request_model(registry, request);
  if (!routed) co_return std::unexpected(std::move(routed.error()));
  const Json& resolved = *routed ? **routed : request;
  const auto member = resolved.find("model");
  if (member == resolved.end() || !member->is_string()) co_return std::unexpected(GatewayError::missing_model());
  std::string model = member->get<std::string>();

  auto target = providers::resolve_provider(registry, model);
  if (!target) co_return std::unexpected(std::move(target.error()));
  std::string provider_name(target->provider->name());

  auto client = providers::client_for_config(registry);
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto policy = std::make_shared<send::DispatchPolicyContext>(std::move(handle));
  auto sending = send_stream_request(target->provider, target->model, std::move(policy), *client, resolved);
  auto sent = co_await std::move(sending);

  if (sent) {
    send::breaker_hook(*client, *target->provider, nullptr);
  } else if (sent.error().is(AttemptError::Kind::Upstream)) {
    send::breaker_hook(*client, *target->provider, &sent.error().error);
  }
  if (!sent) co_return std::unexpected(attempt_error_from_outcome(attempt_failure_from(sent.error())));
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
                                                const model::ChatRequest& request, bool responses) {
  auto converted = chat_request_to_json(*state.registry, request);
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
  if (!opened) co_return stream_failure_reply(std::move(opened.error()), state.limits.queue_timeout, responses);

  client::ChunkStreamPtr stream = std::move(opened->stream);
  if (state.usage_log) {
    stream = logged_stream(state.usage_log, std::move(opened->provider), std::move(opened->model), start,
                           std::move(stream));
  }
  co_return ChatEventStream{std::move(stream), responses};
}

}  // namespace corvane::dispatch
