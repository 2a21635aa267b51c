/*
 * Folds a streamed answer into one whole completion, checks it against the output contract and
 * hands out a single chunk text or a single error. The first call of next() runs produce(), which
 * folds the first relay and, when the check rejects the answer, lets repair() make one more
 * upstream attempt whose answer goes through the same check. The usage of both attempts is merged
 * into one total, while the cost is attached under the scope of the attempt that gave the final
 * answer.
 */
#include "dispatch/contract_stream.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <vector>

#include "dispatch/attempt_relay.hpp"
#include "dispatch/dispatch_error.hpp"
#include "dispatch/send/send_dispatch.hpp"
#include "reasoning/budget.hpp"
#include "reasoning/shim_answer.hpp"
#include "reasoning/shim_rewrite.hpp"
#include "streaming/fold.hpp"
#include "usage/cost.hpp"

namespace corvane::dispatch {

namespace asio = boost::asio;
using Json = nlohmann::json;
using gateway::GatewayError;
using send::AttemptError;

namespace {

// A relay's recorded policy failure wins over the fold's own error; that error speaks for the contract.
GatewayError contract_fold_error(const reasoning::OutputContract& contract, client::StreamFailure failure) {
  if (auto* error = std::get_if<GatewayError>(&failure)) {
    return reasoning::contract_failure_error(contract, std::move(*error));
  }
  return attempt_error_from_outcome(failure);
}

GatewayError contract_send_error(const reasoning::OutputContract& contract, AttemptError failure) {
  // Only an upstream failure is put in the contract's terms; the other kinds keep their plain
  // mapping.
  if (failure.is(AttemptError::Kind::Upstream)) {
    return reasoning::contract_failure_error(contract, std::move(failure.error));
  }
  return send::to_gateway_error(failure);
}

}  // namespace

asio::awaitable<std::optional<client::ChunkItem>> ContractBufferedStream::next() {
  if (started_) co_return std::nullopt;
  // Set before the first suspension, so a call after a failed run yields the end. A second run
  // could not work anyway: produce() moves the first stream and its cell out of in_.
  started_ = true;
  auto producing = produce();
  client::ChunkItem item = co_await std::move(producing);
  co_return item;
}

asio::awaitable<client::ChunkItem> ContractBufferedStream::produce() {
  const reasoning::OutputContract& contract = in_.contract;
  gateway::ReplayScope answer_scope = in_.scope;

  auto folding = streaming::aggregate_stream_chunks(std::move(in_.first), std::move(in_.failure_cell));
  auto folded = co_await std::move(folding);
  if (!folded) co_return std::unexpected(contract_fold_error(contract, std::move(folded.error())));
  Json answer = std::move(*folded);

  // Merged before the check, because a repair overwrites the answer and the first attempt's usage
  // would be lost with it.
  Json usage_total = Json::object();
  reasoning::merge_usage(usage_total, answer);
  bool usage_given = reasoning::completion_has_usage(answer);  // the total counts something
  if (const auto errors = reasoning::apply_output_contract(contract, answer, in_.scope)) {
    for (const auto& text : *errors) {
      // An answer too complex to check ends here with a 502; no repair is sent for it.
      if (text == reasoning::kAnswerTooComplexText) {
        co_return std::unexpected(GatewayError::provider_error(502, "upstream JSON exceeds complexity limit"));
      }
    }
    if (!reasoning::all_choices_completed(answer)) co_return std::unexpected(reasoning::contract_unsatisfied_error());
    auto repair_body = reasoning::shim_request_for_attempt(contract, *errors);
    if (!repair_body) co_return std::unexpected(std::move(repair_body.error()));
    auto repairing = repair(std::move(*repair_body));
    auto repaired = co_await std::move(repairing);
    if (!repaired) co_return std::unexpected(std::move(repaired.error()));
    answer = std::move(repaired->answer);
    reasoning::merge_usage(usage_total, answer);
    usage_given = usage_given || reasoning::completion_has_usage(answer);
    // A rejected repair has no second chance, whatever its texts say.
    if (reasoning::apply_output_contract(contract, answer, repaired->scope)) {
      co_return std::unexpected(reasoning::contract_unsatisfied_error());
    }
    answer_scope = std::move(repaired->scope);
    // Only a repaired answer gets the total; a first answer that passes keeps its own usage
    // member. When neither attempt gave usage, the empty total is not written.
    if (usage_given) answer["usage"] = std::move(usage_total);
  }

  // Has to follow the write of the usage total, which is part of the answer handed over here.
  usage::attach_cost(answer_scope.provider, answer_scope.model, answer);
  std::vector<std::string> texts = reasoning::completion_to_chunk(std::move(answer));
  // The client gets one item, so no text or several texts become a stream error.
  if (texts.size() != 1) co_return std::unexpected(GatewayError::stream(std::string(reasoning::kContractFailedText)));
  co_return std::move(texts.front());
}

asio::awaitable<std::expected<ContractBufferedStream::Answer, GatewayError>> ContractBufferedStream::repair(Json body) {
  const reasoning::OutputContract& contract = in_.contract;
  const providers::Provider& provider = *in_.provider;
  const std::string_view model = in_.model;

  // Checked before the provider builds anything, so a repair body over the budget sends nothing.
  if (auto budget = reasoning::check_request_reasoning_budget(body); !budget) {
    co_return std::unexpected(std::move(budget.error()));
  }
  body["stream"] = true;
  auto building = provider.build_request_async(model, body);
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // The repair has a scope of its own, taken from the request just built. It returns with the
  // answer, because the second check and the pricing need it in place of the first attempt's.
  const gateway::ReplayScope scope = provider.scope_for_request(model, *built);

  auto sending = send::send_prepared_dispatch(in_.client, model, in_.policy.get(), &scope, *built,
                                              client::AttemptKind::Streaming);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(contract_send_error(contract, std::move(sent.error())));

  const auto ex = co_await asio::this_coro::executor;
  // A new cell for this relay, as the first one was moved into its fold. Relay and fold are given
  // the same cell, which is how a policy failure recorded by the one is seen by the other.
  client::PolicyFailureSlot cell = client::policy_failure_cell_new();
  client::ChunkStreamPtr stream =
      start_attempt_relay(ex, provider, model, contract, in_.client, std::move(*sent), scope, cell);
  auto folding = streaming::aggregate_stream_chunks(std::move(stream), std::move(cell));
  auto folded = co_await std::move(folding);
  if (!folded) co_return std::unexpected(contract_fold_error(contract, std::move(folded.error())));
  co_return Answer{std::move(*folded), scope};
}

client::ChunkStreamPtr contract_buffered_stream(ContractStreamInputs inputs) {
  return std::make_unique<ContractBufferedStream>(std::move(inputs));
}

}  // namespace corvane::dispatch
