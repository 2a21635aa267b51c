#include "dispatch/unary_completion.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/body/body_reader.hpp"
#include "dispatch/send/attempt_bookkeeping.hpp"
#include "dispatch/send/send_dispatch.hpp"
#include "json/dispose.hpp"
#include "json/lookup.hpp"
#include "model/chat_request.hpp"
#include "providers/chatgpt/fold.hpp"
#include "providers/chatgpt/streaming.hpp"
#include "reasoning/budget.hpp"
#include "reasoning/shim_answer.hpp"
#include "reasoning/output_contract.hpp"
#include "reasoning/shim_rewrite.hpp"
#include "streaming/payload_checks.hpp"
#include "streaming/stream_state.hpp"
#include "usage/cost.hpp"

namespace corvane::dispatch {

namespace asio = boost::asio;
using Json = nlohmann::json;
using gateway::GatewayError;
using send::AttemptError;

namespace {

constexpr std::uint8_t kUnaryEndCompleted = 0;
constexpr std::uint8_t kUnaryEndError = 3;

AttemptError unary_body_error(const client::BodyReadError& failure) {
  using Kind = client::BodyReadError::Kind;
  streaming::UpstreamBodyFailure kind = streaming::UpstreamBodyFailure::ReadFailed;
  switch (failure.kind) {
    case Kind::TooLarge: kind = streaming::UpstreamBodyFailure::TooLarge; break;
    case Kind::Timeout: kind = streaming::UpstreamBodyFailure::TimedOut; break;
    case Kind::TooComplex: kind = streaming::UpstreamBodyFailure::TooComplex; break;
    case Kind::Transport: break;
  }
  auto [cls, error] = streaming::upstream_body_error(kind, failure.transport.value_or(gateway::TransportError{}));
  switch (cls) {
    case streaming::AttemptFailureClass::LimitExceeded: return AttemptError::invalid(std::move(error));
    case streaming::AttemptFailureClass::TimedOut: {
      AttemptError timed_out = AttemptError::upstream(std::move(error));
      timed_out.kind = AttemptError::Kind::TimedOut;
      return timed_out;
    }
    case streaming::AttemptFailureClass::Transport: break;
  }
  return AttemptError::upstream(std::move(error));
}

// The ChatGPT backend streams every answer: the fold of its events is the answer, and the usage of its terminal
// event is reported before the result is looked at, so failed answers report theirs too.
asio::awaitable<std::expected<Json, AttemptError>> read_chatgpt_answer(std::string_view model,
                                                                      const client::UpstreamClient& client,
                                                                      const gateway::ReplayScope& scope,
                                                                      send::DispatchedResponse& dispatched) {
  auto reading = providers::chatgpt::read_chatgpt_stream(std::move(dispatched.response), client.stream_idle_timeout,
                                                         client.retention_limits, dispatched.deadline);
  providers::chatgpt::ChatgptRead read = co_await std::move(reading);
  if (read.usage) {
    auto reporting = send::report_attempt_outcome(client.attempt_policy_timeout, dispatched.deadline, scope,
                                                  *read.usage, dispatched.admission.get());
    auto reported = co_await std::move(reporting);
    if (!reported) co_return std::unexpected(std::move(reported.error()));
  }
  if (!read.result) {
    GatewayError& error = read.result.error();
    const GatewayError timed_out = providers::chatgpt::upstream_body_timeout_error();
    if (error.is(GatewayError::Kind::ProviderError) && error.status == timed_out.status &&
        error.text == timed_out.text) {
      AttemptError failure = AttemptError::upstream(std::move(error));
      failure.kind = AttemptError::Kind::TimedOut;
      co_return std::unexpected(std::move(failure));
    }
    co_return std::unexpected(AttemptError::upstream(std::move(error)));
  }
  auto translated = providers::chatgpt::translate_chatgpt_response(scope, model, std::move(*read.result));
  if (!translated) co_return std::unexpected(AttemptError::upstream(std::move(translated.error())));
  co_return std::move(*translated);
}

bool reads_chatgpt_events(const providers::Provider& provider, const gateway::ReplayScope& scope) {
  return provider.name() == "chatgpt" && scope.wire == model::WireFormat::openai_responses;
}

// Whether the admission lets an answer come typed: its report then needs no usage but whether there is one.
bool admission_reads_no_usage(const send::AttemptAdmission* admission) {
  return admission == nullptr || !admission->reads_usage();
}

// The parse and metadata charge of a reported answer.
std::expected<WholeAnswer, AttemptError> finish_general_answer(const providers::Provider& provider,
                                                               std::string_view model,
                                                               const gateway::ReplayScope& scope, Json body) {
  auto parsed = provider.parse_response(model, std::move(body));
  if (!parsed) return std::unexpected(AttemptError::upstream(std::move(parsed.error())));
  if (auto checked = streaming::charge_chunk_metadata(*parsed, scope, false); !checked) {
    return std::unexpected(AttemptError::upstream(std::move(checked.error())));
  }
  return WholeAnswer{std::move(*parsed), nullptr};
}

// The ChatGPT answer, folded from its events, with its metadata charged.
asio::awaitable<std::expected<WholeAnswer, AttemptError>> read_chatgpt_whole(std::string_view model,
                                                                            const client::UpstreamClient& client,
                                                                            const gateway::ReplayScope& scope,
                                                                            send::DispatchedResponse& dispatched) {
  auto folding = read_chatgpt_answer(model, client, scope, dispatched);
  auto folded = co_await std::move(folding);
  if (!folded) co_return std::unexpected(std::move(folded.error()));
  if (auto checked = streaming::charge_chunk_metadata(*folded, scope, false); !checked) {
    co_return std::unexpected(AttemptError::upstream(std::move(checked.error())));
  }
  co_return WholeAnswer{std::move(*folded), nullptr};
}

// The answer of an admitted try whose body has been read: reported and parsed; the caller settles. With
// `plain_allowed`, an answer the provider reads typed comes so. Nothing is awaited unless the policy wants a wait
// for its report: the report then comes back undone (`pending`), for the caller to await and finish.
struct ReadOutcome {
  std::expected<WholeAnswer, AttemptError> answer = WholeAnswer{};
  bool pending = false;  // the usage report waits on the policy
  bool plain_pending = false;  // the pending report is that of a typed answer (its has_usage)
  std::unique_ptr<providers::PlainChatAnswer> plain;
  std::optional<Json> body;
};

ReadOutcome parse_answer(const providers::Provider& provider, std::string_view model,
                         const client::UpstreamClient& client, const gateway::ReplayScope& scope,
                         send::AttemptAdmission* admission, std::string& bytes, bool plain_allowed) {
  ReadOutcome out;
  if (plain_allowed && admission_reads_no_usage(admission)) {
    if (std::unique_ptr<providers::PlainChatAnswer> plain = provider.read_plain_answer(bytes)) {
      // What the general path below does with such an answer: the same report, and nothing for the parse, the
      // passes and the metadata charge to change.
      auto reported = send::report_unread_outcome_at_hand(client.attempt_policy_timeout, plain->has_usage, admission);
      if (!reported) {
        out.pending = true;
        out.plain_pending = true;
        out.plain = std::move(plain);
        return out;
      }
      if (!*reported) {
        out.answer = std::unexpected(std::move(reported->error()));
        return out;
      }
      out.answer = WholeAnswer{Json(), std::move(plain)};
      return out;
    }
  }
  auto body = client::json_body_value(bytes);
  std::string().swap(bytes);  // held once: as the value from here on
  if (!body) {
    out.answer = std::unexpected(unary_body_error(body.error()));
    return out;
  }
  // The usual policy takes the report at once.
  auto reported = send::report_attempt_outcome_at_hand(client.attempt_policy_timeout, scope, *body, admission);
  if (!reported) {
    out.pending = true;
    out.body.emplace(std::move(*body));
    return out;
  }
  if (!*reported) {
    out.answer = std::unexpected(std::move(reported->error()));
    return out;
  }
  out.answer = finish_general_answer(provider, model, scope, std::move(*body));
  return out;
}

}  // namespace

asio::awaitable<UnaryResult> unary_attempt(const providers::Provider& provider, std::string_view model,
                                           client::UpstreamClient client, send::AttemptPolicyContext* policy,
                                           Json request, bool plain_allowed, gateway::UpstreamRequest* written) {
  std::optional<providers::GatewayResult<gateway::UpstreamRequest>> built;
  if (written == nullptr) {
    // A plain request carries no reasoning to charge.
    const Json* messages = model::is_plain_chat_request(request) ? nullptr : json::array_member(request, "messages");
    if (messages != nullptr) {
      reasoning::ReasoningBudget budget;
      for (const auto& message : *messages) {
        if (auto charged = reasoning::charge_message_reasoning(budget, message); !charged) {
          co_return std::unexpected(AttemptError::invalid(std::move(charged.error())));
        }
      }
    }
    // Built at once when the provider can: no frame for the build then.
    built = provider.build_owned_request_at_hand(model, request);
    if (!built) {
      auto building = provider.build_owned_request_async(model, std::move(request));
      auto awaited = co_await std::move(building);
      built.emplace(std::move(awaited));
    }
  }
  // A written call (from a typed request that carries no reasoning) is used where the caller keeps it.
  if (written == nullptr && !*built) co_return std::unexpected(AttemptError::invalid(std::move(built->error())));
  gateway::UpstreamRequest& prepared = written != nullptr ? *written : **built;
  gateway::ReplayScope scope = provider.scope_for_request(model, prepared);

  auto sending = send::send_prepared_dispatch(client, model, policy, &scope, prepared, client::AttemptKind::Unary);
  auto sent = co_await std::move(sending);
  // The body has gone out (a retry is made within the send); nothing reads it again.
  json::dispose(prepared.body);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  send::DispatchedResponse dispatched = std::move(*sent);
  const client::SteadyTime deadline = dispatched.deadline;

  // The answer is read here rather than in a coroutine of its own: one frame less per attempt.
  send::AttemptAdmission* admission = dispatched.admission.get();
  std::expected<WholeAnswer, AttemptError> answer = WholeAnswer{};
  if (reads_chatgpt_events(provider, scope)) {
    auto folding = read_chatgpt_whole(model, client, scope, dispatched);
    answer = co_await std::move(folding);
  } else {
    // A whole answer that has arrived is taken without a reader frame.
    auto bytes = client::read_body_at_hand(dispatched.response, client.unary_idle_timeout, deadline, kUnaryBodyLimit);
    if (!bytes) {
      auto reading = client::read_body_bounded(std::move(dispatched.response), client.unary_idle_timeout, deadline,
                                               kUnaryBodyLimit);
      auto awaited = co_await std::move(reading);
      bytes.emplace(std::move(awaited));
    }
    if (!*bytes) {
      answer = std::unexpected(unary_body_error(bytes->error()));
    } else {
      ReadOutcome read = parse_answer(provider, model, client, scope, admission, **bytes, plain_allowed);
      if (read.pending && read.plain_pending) {
        auto reporting =
            send::report_unread_outcome(client.attempt_policy_timeout, deadline, read.plain->has_usage, admission);
        auto reported = co_await std::move(reporting);
        if (!reported) {
          read.answer = std::unexpected(std::move(reported.error()));
        } else {
          read.answer = WholeAnswer{Json(), std::move(read.plain)};
        }
      } else if (read.pending) {
        auto reporting =
            send::report_attempt_outcome(client.attempt_policy_timeout, deadline, scope, *read.body, admission);
        auto reported = co_await std::move(reporting);
        if (!reported) {
          read.answer = std::unexpected(std::move(reported.error()));
        } else {
          read.answer = finish_general_answer(provider, model, scope, std::move(*read.body));
        }
      }
      answer = std::move(read.answer);
    }
  }
  UnaryResult result;
  if (answer) {
    auto settled = send::settle_attempt_at_hand(client.attempt_policy_timeout, admission, kUnaryEndCompleted, 0);
    if (!settled) {
      auto settling = send::settle_attempt(client.attempt_policy_timeout, deadline, admission, kUnaryEndCompleted, 0);
      auto waited = co_await std::move(settling);
      settled.emplace(std::move(waited));
    }
    if (*settled) {
      // Nothing reads the scope after this: it goes with the answer.
      result = UnaryAnswer{std::move(answer->answer), std::move(answer->plain), std::move(scope)};
    } else {
      result = std::unexpected(std::move(settled->error()));
    }
  } else if (answer.error().is(AttemptError::Kind::PolicyFailed)) {
    // The policy did not take the usage report: the try is handed back below, not settled.
    result = std::unexpected(std::move(answer.error()));
  } else {
    auto settled =
        co_await send::settle_attempt(client.attempt_policy_timeout, deadline, admission, kUnaryEndError, 0);
    if (settled) {
      result = std::unexpected(std::move(answer.error()));
    } else {
      result = std::unexpected(std::move(settled.error()));
    }
  }
  if (dispatched.admission) {
    dispatched.admission->release_once();
    dispatched.admission.reset();
  }
  co_return result;
}

asio::awaitable<std::expected<Json, AttemptError>> unary_completion(const providers::Provider& provider,
                                                                   std::string_view model, Json request,
                                                                   client::UpstreamClient client,
                                                                   send::AttemptPolicyContext* policy) {
  const model::WireFormat wire = provider.wire_for_model(model);
  return unary_completion(provider, model, wire, std::move(request), std::move(client), policy);
}

void price_plain_answer(const gateway::ReplayScope& scope, providers::PlainChatAnswer& answer) {
  if (answer.has_usage) usage::attach_catalog_cost(scope.provider, scope.model, answer.usage);
}

namespace {

template <class Answer>
asio::awaitable<std::expected<Answer, AttemptError>> completion_refused(AttemptError error) {
  co_return std::unexpected(std::move(error));
}

// The attempts of a contract: two at most. `plain_allowed` only under a contract that asks nothing of the answer,
// which then needs only its price.
asio::awaitable<std::expected<WholeAnswer, AttemptError>> contract_answer(const providers::Provider& provider,
                                                                         std::string_view model,
                                                                         reasoning::OutputContract contract,
                                                                         client::UpstreamClient client,
                                                                         send::AttemptPolicyContext* policy,
                                                                         bool plain_allowed) {
  auto rewritten = reasoning::take_request_for_shim(contract);
  if (!rewritten) co_return std::unexpected(AttemptError::invalid(std::move(rewritten.error())));
  Json body = std::move(*rewritten);
  body["stream"] = false;
  // Only an active contract adds to the total; an empty one is made only should a repair need it.
  Json usage_total = reasoning::contract_is_active(contract) ? Json::object() : Json();
  bool usage_given = false;  // some attempt's answer carried a usage: the total counts something

  for (std::uint32_t attempt = 0; attempt < 2; ++attempt) {
    // Nothing reads this attempt's body again: a repair builds the next one from the contract.
    auto attempting = unary_attempt(provider, model, client, policy, std::move(body), plain_allowed);
    auto outcome = co_await std::move(attempting);
    if (!outcome) {
      AttemptError failure = std::move(outcome.error());
      if (failure.is(AttemptError::Kind::Upstream)) {
        failure.error = reasoning::contract_failure_error(contract, std::move(failure.error));
      }
      co_return std::unexpected(std::move(failure));
    }
    const gateway::ReplayScope& scope = outcome->scope;
    if (outcome->plain) {
      price_plain_answer(scope, *outcome->plain);
      co_return WholeAnswer{Json(), std::move(outcome->plain)};
    }
    Json answer = std::move(outcome->answer);
    // The total is only read after a repair, and only an active contract asks for one.
    if (reasoning::contract_is_active(contract)) reasoning::merge_usage(usage_total, answer);
    usage_given = usage_given || reasoning::completion_has_usage(answer);
    const auto errors = reasoning::apply_output_contract(contract, answer, scope);
    if (!errors) {
      if (attempt > 0 && usage_given) answer["usage"] = usage_total.is_null() ? Json::object() : usage_total;
      usage::attach_cost(scope.provider, scope.model, answer);
      co_return WholeAnswer{std::move(answer), nullptr};
    }
    for (const auto& text : *errors) {
      if (text == reasoning::kAnswerTooComplexText) {
        co_return std::unexpected(AttemptError::invalid(
            GatewayError::provider_error(502, "upstream JSON exceeds complexity limit")));
      }
    }
    if (attempt > 0 || !reasoning::all_choices_completed(answer)) {
      co_return std::unexpected(AttemptError::invalid(reasoning::contract_unsatisfied_error()));
    }
    auto repair = reasoning::shim_request_for_attempt(contract, *errors);
    if (!repair) co_return std::unexpected(AttemptError::invalid(std::move(repair.error())));
    body = std::move(*repair);
    body["stream"] = false;
  }
  // Every second attempt returns above.
  co_return std::unexpected(AttemptError::invalid(reasoning::contract_unsatisfied_error()));
}

}  // namespace

// No coroutine of its own: the contract is built when the call is made, and the completion that takes it is the
// awaitable handed back, one frame less per request.
asio::awaitable<std::expected<Json, AttemptError>> unary_completion(const providers::Provider& provider,
                                                                   std::string_view model, model::WireFormat wire,
                                                                   Json request, client::UpstreamClient client,
                                                                   send::AttemptPolicyContext* policy) {
  auto contract = reasoning::build_output_contract(provider.name(), model, wire, std::move(request));
  if (!contract) return completion_refused<Json>(AttemptError::invalid(std::move(contract.error())));
  return contract_completion(provider, model, std::move(*contract), std::move(client), policy);
}

asio::awaitable<std::expected<WholeAnswer, AttemptError>> whole_completion(const providers::Provider& provider,
                                                                          std::string_view model,
                                                                          model::WireFormat wire, Json request,
                                                                          client::UpstreamClient client,
                                                                          send::AttemptPolicyContext* policy) {
  auto contract = reasoning::build_output_contract(provider.name(), model, wire, std::move(request));
  if (!contract) return completion_refused<WholeAnswer>(AttemptError::invalid(std::move(contract.error())));
  const bool plain_allowed = !reasoning::contract_is_active(*contract);
  return contract_answer(provider, model, std::move(*contract), std::move(client), policy, plain_allowed);
}

std::expected<WholeAnswer, AttemptError> written_answer(UnaryResult outcome) {
  // contract_answer's work under a contract that asks nothing: no repair, no contract error, the answer priced.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const gateway::ReplayScope& scope = outcome->scope;
  if (outcome->plain) {
    price_plain_answer(scope, *outcome->plain);
    return WholeAnswer{Json(), std::move(outcome->plain)};
  }
  Json answer = std::move(outcome->answer);
  usage::attach_cost(scope.provider, scope.model, answer);
  return WholeAnswer{std::move(answer), nullptr};
}

asio::awaitable<std::expected<Json, AttemptError>> contract_completion(const providers::Provider& provider,
                                                                      std::string_view model,
                                                                      reasoning::OutputContract contract,
                                                                      client::UpstreamClient client,
                                                                      send::AttemptPolicyContext* policy) {
  auto answering = contract_answer(provider, model, std::move(contract), std::move(client), policy, false);
  auto answered = co_await std::move(answering);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return std::move(answered->answer);
}

}  // namespace corvane::dispatch
