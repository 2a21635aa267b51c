/*
 * Opens a streamed answer from one provider: an output contract is built from the request, the
 * body is rewritten and checked, the provider turns it into an upstream request, and the response
 * of the send goes behind a relay. send_stream_request only builds the contract;
 * send_stream_under_contract does the rest and can be entered directly with a ready one. Each step
 * works on what the step before produced, so their order is fixed. The contract stays readable
 * until the last step, because the error wording and the relay both need it before the buffered
 * stream takes it over.
 */
#include "dispatch/stream_send.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

#include "dispatch/attempt_relay.hpp"
#include "dispatch/contract_stream.hpp"
#include "dispatch/send/send_dispatch.hpp"
#include "reasoning/budget.hpp"
#include "reasoning/shim_rewrite.hpp"

namespace corvane::dispatch {

namespace asio = boost::asio;
using Json = nlohmann::json;
using send::AttemptError;

asio::awaitable<StreamSendResult> send_stream_request(std::shared_ptr<const providers::Provider> provider,
                                                      std::string_view model,
                                                      std::shared_ptr<send::AttemptPolicyContext> policy,
                                                      const client::UpstreamClient& client, const Json& request) {
  // Name and wire are read while this call still holds the provider, which is moved away below.
  const std::string provider_name(provider->name());
  const model::WireFormat wire = provider->wire_for_model(model);
  auto contract = reasoning::build_output_contract(provider_name, model, wire, request);
  if (!contract) co_return std::unexpected(AttemptError::invalid(std::move(contract.error())));
  auto sending = send_stream_under_contract(std::move(provider), model, std::move(policy), client,
                                            std::move(*contract));
  auto result = co_await std::move(sending);
  co_return result;
}

asio::awaitable<StreamSendResult> send_stream_under_contract(std::shared_ptr<const providers::Provider> provider,
                                                             std::string_view model,
                                                             std::shared_ptr<send::AttemptPolicyContext> policy,
                                                             const client::UpstreamClient& client,
                                                             reasoning::OutputContract contract) {
  auto rewritten = reasoning::rewrite_request_for_shim(contract);
  if (!rewritten) co_return std::unexpected(AttemptError::invalid(std::move(rewritten.error())));
  // The rewrite is already this call's own copy: setting "stream" on it is the one copy of the body.
  Json body = std::move(*rewritten);
  // Checked on the rewritten body, since that is the one the provider builds from, not on the
  // caller's request.
  if (auto budget = reasoning::check_request_reasoning_budget(body); !budget) {
    co_return std::unexpected(AttemptError::invalid(std::move(budget.error())));
  }
  // Indexing a JSON array, text or number by name throws, so a body that is not an object goes to
  // the provider's builder unchanged.
  if (body.is_object()) body["stream"] = true;

  auto building = provider->build_request_async(model, body);
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(AttemptError::invalid(std::move(built.error())));
  // The send borrows the scope and the built request; both live in this coroutine's frame, which
  // lasts across the await.
  const gateway::ReplayScope scope = provider->scope_for_request(model, *built);

  auto dispatching = send::send_prepared_dispatch(client, model, policy.get(), &scope, *built,
                                                  client::AttemptKind::Streaming);
  auto sent = co_await std::move(dispatching);
  if (!sent) {
    AttemptError failure = std::move(sent.error());
    // Only an upstream answer is reworded for the contract; other kinds of failure leave as they
    // came.
    if (failure.is(AttemptError::Kind::Upstream)) {
      failure.error = reasoning::contract_failure_error(contract, std::move(failure.error));
    }
    co_return std::unexpected(std::move(failure));
  }

  const auto ex = co_await asio::this_coro::executor;
  // One cell is given to the relay and, under an active contract, to the buffered stream as well.
  client::PolicyFailureSlot cell = client::policy_failure_cell_new();
  auto relay = start_attempt_relay(ex, *provider, model, contract, client, std::move(*sent), scope, cell);
  if (!reasoning::contract_is_active(contract)) co_return client::ChunkStreamPtr(std::move(relay));

  // The stream is read after this call has ended, so the borrowed model name is copied into a
  // string of its own, and the provider and policy go in as owners.
  ContractStreamInputs inputs{
      .contract = std::move(contract),
      .scope = scope,
      .model = std::string(model),
      .client = client,
      .provider = std::move(provider),
      .policy = std::move(policy),
      .first = std::move(relay),
      .failure_cell = std::move(cell),
  };
  co_return contract_buffered_stream(std::move(inputs));
}

}  // namespace corvane::dispatch
