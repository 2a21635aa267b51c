#pragma once
// The stream a client gets for a streamed request whose output contract is active: the answer has to be whole
// before it can be checked, so the first attempt's chunks are folded, checked, repaired at most once (streamed
// too) and the validated answer is yielded as one "chat.completion.chunk" text, or one error, and then the end.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/chunk_stream.hpp"
#include "client/policy_failure.hpp"
#include "client/upstream_client.hpp"
#include "dispatch/send/policy_port.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "providers/provider.hpp"
#include "reasoning/output_contract.hpp"

namespace corvane::dispatch {

// Everything the stream owns from its creation.
struct ContractStreamInputs {
  reasoning::OutputContract contract;  // active; it also holds the request a repair is built from
  gateway::ReplayScope scope;          // the first attempt's
  std::string model;
  client::UpstreamClient client;
  std::shared_ptr<const providers::Provider> provider;
  std::shared_ptr<send::AttemptPolicyContext> policy;  // none in the interactive chat
  client::ChunkStreamPtr first;                        // the first attempt's relay stream
  client::PolicyFailureSlot failure_cell;              // that relay's cell
};

class ContractBufferedStream final : public client::ChunkStream {
 public:
  explicit ContractBufferedStream(ContractStreamInputs inputs) : in_(std::move(inputs)) {}

  // The first call runs the whole sequence and yields its one item; later calls yield the end.
  boost::asio::awaitable<std::optional<client::ChunkItem>> next() override;

  // Items still to come: one until the item has been yielded, then zero.
  std::size_t remaining_hint() const noexcept { return started_ ? 0 : 1; }

 private:
  struct Answer {
    nlohmann::json answer;
    gateway::ReplayScope scope;
  };

  boost::asio::awaitable<client::ChunkItem> produce();
  boost::asio::awaitable<std::expected<Answer, gateway::GatewayError>> repair(nlohmann::json body);

  ContractStreamInputs in_;
  bool started_ = false;
};

// Nothing runs before the first request for an item; dropping the stream drops the relay it folds.
client::ChunkStreamPtr contract_buffered_stream(ContractStreamInputs inputs);

}  // namespace corvane::dispatch
