#pragma once
// The relay of one streamed upstream attempt: a detached task reads the upstream event stream, translates each data
// payload into a canonical chunk text, prices usage, reports usage and the attempt's end to the policy, and hands
// the chunks to the consumer through a channel that holds one item: a chunk, with the chunks that were ready
// behind it while the channel was full. The consumer's end is a RelayStream; dropping it stops the task and
// releases the attempt once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/chunk_stream.hpp"
#include "client/http_client.hpp"
#include "client/policy_failure.hpp"
#include "client/upstream_client.hpp"
#include "dispatch/chunk_value_stream.hpp"
#include "dispatch/relay/payload_plan.hpp"
#include "dispatch/send/attempt_bookkeeping.hpp"
#include "dispatch/send/policy_port.hpp"
#include "dispatch/translate/stream_translate.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "gateway/retention_limits.hpp"
#include "runtime/channel.hpp"
#include "runtime/stop_signal.hpp"
#include "streaming/stream_state.hpp"
#include "streaming/translate.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch::relay {

// Where the relay leaves the error that ends its stream; the consumer takes it once the channel is closed and empty.
class TerminalSlot {
 public:
  // Replaces whatever the slot held.
  void store(gateway::GatewayError error) {
    std::optional<gateway::GatewayError> old;
    const std::lock_guard lock(mutex_);
    old = std::exchange(error_, std::move(error));
  }
  std::optional<gateway::GatewayError> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<gateway::GatewayError> error_;
};

using TerminalSlotRef = std::shared_ptr<TerminalSlot>;
using StopRef = std::shared_ptr<runtime::StopSignal>;

// How the consumer going away reaches a body read in progress (defined with the task).
struct RelayReadCancel;
using RelayReadCancelRef = std::shared_ptr<RelayReadCancel>;

void record_stream_error(TerminalSlot& slot, gateway::GatewayError error);
void set_policy_failure(client::PolicyFailureCell& cell, client::PolicyFailure failure);

// 504 "upstream stream timed out": the idle limit or the attempt deadline passed.
gateway::GatewayError stream_timeout_error();
// 503 "attempt policy coordinator unavailable": a usage report or the final settlement did not succeed.
gateway::GatewayError policy_unavailable_error();

// What start_stream_relay is given; everything but the admission moves into the task.
struct RelayInputs {
  client::HttpResponse response;  // 2xx, head read, body unread
  send::AdmissionRef admission;   // none without an attempt policy
  std::optional<send::AdmissionHook> hook;
  gateway::ReplayScope scope;
  client::PolicyFailureSlot failure_cell;
  client::UpstreamSettings timeouts;
  client::SteadyTime attempt_deadline;
  gateway::RetentionLimits limits = gateway::DEFAULT_RETENTION_LIMITS;
  StreamTranslation translation;
  // Plain text deltas go on as typed chunks, and quiet lifecycle events are passed over, each recognised without
  // reading it into a value; off, every payload is read and translated the general way (tests compare the two).
  bool plain_deltas = true;
};

// What the relay puts into its channel: a chunk text, and the value it was written from when the translation kept
// it and nothing changed the text after; with a value, the text is written only when a consumer asks for it.
using RelayChunk = ValuedChunk;

// One item of the channel: a chunk, and the chunks that were ready behind it while the channel was full. They
// travel together so that a burst of upstream events costs one hand-over, not one each.
struct RelayBatch {
  RelayChunk first;
  std::vector<RelayChunk> rest;
};

// The consumer's end: chunk texts in order, then the relay's terminal error once, then the end for good. Beside
// each text it hands over the text's value, when the relay kept it.
class RelayStream final : public client::ChunkStream, public ChunkValueSource, public ValuedChunkSource {
 public:
  RelayStream(runtime::ChannelReceiver<RelayBatch> receiver, TerminalSlotRef terminal, StopRef stop,
              RelayReadCancelRef read_cancel, send::AdmissionRef admission)
      : receiver_(std::move(receiver)),
        terminal_(std::move(terminal)),
        stop_(std::move(stop)),
        read_cancel_(std::move(read_cancel)),
        admission_(std::move(admission)) {}
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;
  ~RelayStream() override;

  boost::asio::awaitable<std::optional<client::ChunkItem>> next() override;
  std::optional<std::optional<client::ChunkItem>> ready_item() override;
  std::optional<nlohmann::json> take_chunk_value() override { return std::exchange(value_, std::nullopt); }
  std::optional<std::optional<ValuedChunkItem>> ready_valued() override;
  ValuedChunk* ready_in_place(bool& ended) override { return take_ready(ended); }
  boost::asio::awaitable<std::optional<ValuedChunkItem>> next_valued() override;

 private:
  // The item after the channel has ended: the relay's terminal error once, then the end.
  std::optional<client::ChunkItem> after_end();
  client::ChunkItem hand_out(RelayChunk chunk);
  // The next chunk without a wait, where it lies (the caller takes from it at once): one held back from the last
  // batch, else the channel's next (its followers held back); `ended` as the channel's try_receive says.
  RelayChunk* take_ready(bool& ended);

  runtime::ChannelReceiver<RelayBatch> receiver_;
  std::vector<RelayChunk> held_;  // the rest of the last batch, handed out from held_at_ on
  std::size_t held_at_ = 0;
  RelayChunk first_;  // the first chunk of the last batch taken without a wait, until it is moved out
  std::optional<nlohmann::json> value_;  // of the text handed out last
  TerminalSlotRef terminal_;
  StopRef stop_;
  RelayReadCancelRef read_cancel_;
  send::AdmissionRef admission_;
  bool finished_ = false;
};

// Starts the detached relay task on `caller` (the runtime's I/O threads when that is the main loop, as
// runtime::detached_executor says) and returns the consumer's end. Never waits, never fails.
std::unique_ptr<RelayStream> start_stream_relay(boost::asio::any_io_executor caller, RelayInputs inputs);

// What the relay's helpers answer.
enum class SendOutcome : std::uint8_t { Sent, Stopped, DeadlinePassed };
enum class StepOutcome : std::uint8_t { Continue, Stopped, Failed };

// Puts `chunk` (a batch) into the channel once there is room, unless the consumer goes away or the deadline passes first
// (then the chunk is dropped).
boost::asio::awaitable<SendOutcome> send_payload_before_deadline(RelayBatch chunk, client::SteadyTime deadline,
                                                                 runtime::ChannelSender<RelayBatch>& sender,
                                                                 runtime::StopSignal& stop);

// Prices and reports one usage observation; without an admission it is dropped. A report that fails or is
// abandoned at the policy limit leaves its failure in `cell`.
boost::asio::awaitable<StepOutcome> report_stream_usage(usage::CanonicalUsage observation,
                                                        const gateway::ReplayScope& scope,
                                                        const send::AdmissionRef& admission,
                                                        client::Nanos policy_timeout, client::SteadyTime deadline,
                                                        client::PolicyFailureCell& cell, runtime::StopSignal& stop);

// report_stream_usage made at once where it needs no wait: without an admission, or for a policy that reads no usage
// (nothing to price) and takes the report without waiting. Nothing otherwise, and then nothing was reported and
// the observation is left as it was.
std::optional<StepOutcome> report_stream_usage_at_hand(usage::CanonicalUsage& observation,
                                                       const send::AdmissionRef& admission,
                                                       client::Nanos policy_timeout, client::PolicyFailureCell& cell,
                                                       runtime::StopSignal& stop);

// The three settlements of a stream: completed (end kind 0), failed and timed out (end kind 4).
boost::asio::awaitable<StepOutcome> settle_stream_completed(const send::AdmissionRef& admission,
                                                            client::Nanos policy_timeout, client::SteadyTime deadline,
                                                            client::PolicyFailureCell& cell, runtime::StopSignal& stop);
// settle_stream_completed made at once where the policy takes the settlement without waiting; nothing otherwise,
// and then nothing was settled.
std::optional<StepOutcome> settle_stream_completed_at_hand(const send::AdmissionRef& admission,
                                                           client::Nanos policy_timeout,
                                                           client::PolicyFailureCell& cell,
                                                           runtime::StopSignal& stop);
boost::asio::awaitable<void> settle_stream_failed(const send::AdmissionRef& admission, client::Nanos policy_timeout,
                                                  client::SteadyTime deadline, client::PolicyFailureCell& cell,
                                                  runtime::StopSignal& stop);
boost::asio::awaitable<void> settle_stream_timed_out(const send::AdmissionRef& admission, client::Nanos policy_timeout,
                                                     client::SteadyTime deadline, runtime::StopSignal& stop);

}  // namespace corvane::dispatch::relay
