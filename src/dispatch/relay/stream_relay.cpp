#include "dispatch/relay/stream_relay.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>
#include <variant>

#include "dispatch/retained_stream.hpp"
#include "dispatch/send/attempt_usage.hpp"
#include "json/dispose.hpp"
#include "json/text.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/turn.hpp"
#include "streaming/sse_parser.hpp"

namespace corvane::dispatch::relay {

namespace asio = boost::asio;
using client::PolicyFailure;
using client::SteadyTime;
using gateway::GatewayError;

void record_stream_error(TerminalSlot& slot, GatewayError error) { slot.store(std::move(error)); }

void set_policy_failure(client::PolicyFailureCell& cell, PolicyFailure failure) { cell.set(failure); }

GatewayError stream_timeout_error() { return GatewayError::provider_error(504, "upstream stream timed out"); }

GatewayError policy_unavailable_error() {
  return GatewayError::provider_error(503, "attempt policy coordinator unavailable");
}

struct RelayReadCancel {
  explicit RelayReadCancel(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;  // the task's, where the signal is emitted
  asio::cancellation_signal signal;
  std::atomic<bool> task_ended{false};
  // Set before the relay sends the chunk that ends the stream: all it has left are its final usage report and
  // settlement, which a consumer leaving with that chunk must not cut short.
  std::atomic<bool> last_chunk{false};
};

namespace {

std::minstd_rand& relay_rng() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return gen;
}

// Plain chunks sent together at most: a long burst still lets the consumer in now and then.
constexpr std::size_t kRelayBatchChunks = 32;

// The largest room the relay keeps from one payload for the next.
constexpr std::size_t kKeptPayloadBytes = 64 * 1024;

std::size_t relay_random_start(std::size_t n) { return relay_rng()() % n; }

bool relay_deadline_passed(SteadyTime deadline) { return std::chrono::steady_clock::now() >= deadline; }

// client::deadline_after from a clock reading already taken: nothing when now + d cannot be represented.
std::optional<SteadyTime> relay_deadline_after(SteadyTime now, client::Nanos d) {
  using Dur = std::chrono::steady_clock::duration;
  if (d.count() < 0) return now;
  if (std::chrono::duration_cast<Dur>(d) > Dur::max() - now.time_since_epoch()) return std::nullopt;
  return now + std::chrono::duration_cast<Dur>(d);
}

// One look at what is ready, in a rotation from a random start so that no input has a fixed priority; nothing
// while the text still waits for room.
std::optional<SendOutcome> relay_send_now(RelayBatch& text, SteadyTime deadline,
                                          runtime::ChannelSender<RelayBatch>& sender, runtime::StopSignal& stop) {
  const std::size_t start = relay_random_start(3);
  for (std::size_t i = 0; i < 3; ++i) {
    switch ((start + i) % 3) {
      case 0:
        if (stop.triggered()) return SendOutcome::Stopped;
        break;
      case 1:
        switch (sender.try_send_status(text)) {
          case runtime::ChannelSender<RelayBatch>::TrySend::sent: return SendOutcome::Sent;
          case runtime::ChannelSender<RelayBatch>::TrySend::closed: return SendOutcome::Stopped;
          case runtime::ChannelSender<RelayBatch>::TrySend::full: break;
        }
        break;
      default:
        if (relay_deadline_passed(deadline)) return SendOutcome::DeadlinePassed;
        break;
    }
  }
  return std::nullopt;
}

// The send parked until there is room or the deadline passes, once looks have found no room. Room and the
// deadline are awaited as one group of two plain operations, with no coroutine, strand or exception per wait. The
// consumer going away triggers the stop and closes its end of the channel together, and the closing fails this
// send, so the stop needs no waiter of its own here.
asio::awaitable<SendOutcome> relay_park_send(RelayBatch text, SteadyTime deadline,
                                             runtime::ChannelSender<RelayBatch>& sender, runtime::StopSignal& stop) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto sending = sender.async_send(std::move(text), asio::deferred);
  auto sleeping = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(sending), std::move(sleeping));
  const auto first_done = asio::experimental::wait_for_one();
  auto outcome = co_await group.async_wait(first_done, asio::use_awaitable);
  const auto& [order, send_error, sent, timer_error] = outcome;
  // A send that went through put its text in, whatever finished first.
  if (!send_error && sent) co_return SendOutcome::Sent;
  if (order[0] == 1 && !timer_error) co_return SendOutcome::DeadlinePassed;
  if (stop.triggered() || sender.receiver_closed()) co_return SendOutcome::Stopped;
  co_return relay_deadline_passed(deadline) ? SendOutcome::DeadlinePassed : SendOutcome::Stopped;
}

}  // namespace

asio::awaitable<SendOutcome> send_payload_before_deadline(RelayBatch text, SteadyTime deadline,
                                                          runtime::ChannelSender<RelayBatch>& sender,
                                                          runtime::StopSignal& stop) {
  if (const auto now = relay_send_now(text, deadline, sender, stop)) co_return *now;
  // A consumer that is already running usually takes the waiting chunk within one turn of the executor's queue;
  // giving it that turn costs far less than parking the send beside a timer.
  auto turn = runtime::yield_turn();
  co_await std::move(turn);
  if (const auto now = relay_send_now(text, deadline, sender, stop)) co_return *now;
  co_return co_await relay_park_send(std::move(text), deadline, sender, stop);
}

namespace {

// A usage report's or a settlement's outcome for the relay; a failure is left in `cell` when there is one.
StepOutcome policy_step(const send::StoppableReport& outcome, client::PolicyFailureCell* cell) {
  if (std::holds_alternative<send::ReportStopped>(outcome)) return StepOutcome::Stopped;
  const auto& result = std::get<0>(outcome);
  if (result && *result) return StepOutcome::Continue;
  if (cell != nullptr) set_policy_failure(*cell, result ? result->error() : PolicyFailure::CoordinatorUnavailable);
  return StepOutcome::Failed;
}

}  // namespace

std::optional<StepOutcome> report_stream_usage_at_hand(usage::CanonicalUsage& observation,
                                                       const send::AdmissionRef& admission,
                                                       client::Nanos policy_timeout, client::PolicyFailureCell& cell,
                                                       runtime::StopSignal& stop) {
  if (admission && admission->reads_usage()) return std::nullopt;
  std::optional<send::StoppableReport> ready;
  if (admission) {
    ready = send::report_usage_at_hand_unless_stopped(policy_timeout, *admission, send::UsageReport{}, stop);
    if (!ready) return std::nullopt;
  }
  json::dispose(observation.usage);
  return ready ? policy_step(*ready, &cell) : StepOutcome::Continue;
}

asio::awaitable<StepOutcome> report_stream_usage(usage::CanonicalUsage observation, const gateway::ReplayScope& scope,
                                                 const send::AdmissionRef& admission, client::Nanos policy_timeout,
                                                 SteadyTime deadline, client::PolicyFailureCell& cell,
                                                 runtime::StopSignal& stop) {
  // The observation's usage dies with the report, freed bottom-up.
  struct Disposal {
    nlohmann::json& usage;
    ~Disposal() { json::dispose(usage); }
  };
  const Disposal disposal{observation.usage};
  if (!admission) co_return StepOutcome::Continue;
  // A policy that reads no usage is only told that there was some, as the unary send tells it: nothing to price.
  send::UsageReport report;
  if (admission->reads_usage()) {
    send::attach_usage_cost(scope, observation.usage);
    report = send::UsageReport{&observation.usage, observation.from_answer, observation.counts_present,
                               observation.all_zero};
  }
  auto outcome = co_await send::report_usage_unless_stopped(policy_timeout, deadline, admission, report, stop);
  co_return policy_step(outcome, &cell);
}

namespace {

enum class RelaySettleKind : std::uint8_t { Completed, Failed, TimedOut };

send::Settlement relay_settlement(RelaySettleKind kind, send::AttemptAdmission& admission) {
  const bool completed = kind == RelaySettleKind::Completed;
  const std::uint8_t usage_code = admission.outcome_pending(completed);
  return send::Settlement{static_cast<std::uint8_t>(completed ? 0 : 4), usage_code, 0};
}

asio::awaitable<StepOutcome> settle_relay_stream(RelaySettleKind kind, const send::AdmissionRef& admission,
                                                 client::Nanos policy_timeout, SteadyTime deadline,
                                                 client::PolicyFailureCell* cell, runtime::StopSignal& stop) {
  if (!admission) co_return StepOutcome::Continue;
  const send::Settlement settlement = relay_settlement(kind, *admission);
  auto outcome = co_await send::settle_attempt_unless_stopped(policy_timeout, deadline, admission, settlement, stop);
  co_return policy_step(outcome, cell);
}

}  // namespace

std::optional<StepOutcome> settle_stream_completed_at_hand(const send::AdmissionRef& admission,
                                                           client::Nanos policy_timeout,
                                                           client::PolicyFailureCell& cell,
                                                           runtime::StopSignal& stop) {
  if (!admission) return StepOutcome::Continue;
  const send::Settlement settlement = relay_settlement(RelaySettleKind::Completed, *admission);
  auto ready = send::settle_attempt_at_hand_unless_stopped(policy_timeout, *admission, settlement, stop);
  if (!ready) return std::nullopt;
  return policy_step(*ready, &cell);
}

asio::awaitable<StepOutcome> settle_stream_completed(const send::AdmissionRef& admission, client::Nanos policy_timeout,
                                                     SteadyTime deadline, client::PolicyFailureCell& cell,
                                                     runtime::StopSignal& stop) {
  auto outcome =
      co_await settle_relay_stream(RelaySettleKind::Completed, admission, policy_timeout, deadline, &cell, stop);
  co_return outcome;
}

asio::awaitable<void> settle_stream_failed(const send::AdmissionRef& admission, client::Nanos policy_timeout,
                                           SteadyTime deadline, client::PolicyFailureCell& cell,
                                           runtime::StopSignal& stop) {
  co_await settle_relay_stream(RelaySettleKind::Failed, admission, policy_timeout, deadline, &cell, stop);
}

asio::awaitable<void> settle_stream_timed_out(const send::AdmissionRef& admission, client::Nanos policy_timeout,
                                              SteadyTime deadline, runtime::StopSignal& stop) {
  co_await settle_relay_stream(RelaySettleKind::TimedOut, admission, policy_timeout, deadline, nullptr, stop);
}

namespace {

// A usage report or a settlement: its outcome when the policy answered at once, else the wait for it, awaited in
// place so that the at-once case makes no coroutine frame.
struct PolicyStep {
  StepOutcome now = StepOutcome::Continue;
  std::optional<asio::awaitable<StepOutcome>> wait;
};

// Releases the admission once, last of everything the task holds.
struct RelayAdmissionRelease {
  send::AdmissionRef admission;
  RelayAdmissionRelease(const RelayAdmissionRelease&) = delete;
  RelayAdmissionRelease& operator=(const RelayAdmissionRelease&) = delete;
  explicit RelayAdmissionRelease(send::AdmissionRef a) : admission(std::move(a)) {}
  ~RelayAdmissionRelease() {
    if (admission) admission->release_once();
  }
};

// What the last event of the upstream body was; a payload's text and a read error are kept beside it.
enum class RelayEvent : std::uint8_t { Payload, Failed, BodyEnd };

enum class RelayWaitEnd : std::uint8_t { Event, Stop, TimedOut };

// Everything the task holds. Members go in reverse order of their release: the stream states first, then the SSE
// reader and the body, the stop receiver, the terminal slot, the channel sender, the failure cell, the scope, a
// hook never installed, and last the admission. The same order holds when the runtime drops the task unfinished.
class RelayTask {
 public:
  RelayTask(RelayInputs inputs, runtime::ChannelSender<RelayBatch> sender, TerminalSlotRef terminal, StopRef stop)
      : admission_(std::move(inputs.admission)),
        hook_(std::move(inputs.hook)),
        scope_(std::move(inputs.scope)),
        failure_cell_(inputs.failure_cell ? std::move(inputs.failure_cell) : client::policy_failure_cell_new()),
        sender_(std::move(sender)),
        terminal_(std::move(terminal)),
        stop_(std::move(stop)),
        timeouts_(inputs.timeouts),
        deadline_(inputs.attempt_deadline),
        limits_(inputs.limits),
        translation_(inputs.translation),
        plain_deltas_(inputs.plain_deltas),
        response_(std::move(inputs.response)),
        parser_(streaming::SSE_LIMITS) {}

  asio::awaitable<void> run();
  void mark_last_chunk_in(std::atomic<bool>& flag) { last_chunk_ = &flag; }

 private:
  std::optional<RelayWaitEnd> look(SteadyTime now, SteadyTime idle_deadline, bool& yielded);
  asio::awaitable<RelayWaitEnd> wait_event(SteadyTime idle_deadline, bool yielded);
  bool poll_parser(bool& yielded);
  asio::awaitable<bool> read_chunk(SteadyTime limit, bool& timed_out);

  enum class PlainWhere : std::uint8_t { fresh, behind, aside };
  RelayChunk& plain_slot();
  void drop_plain_slot(RelayChunk& slot);
  PlainTake take_plain_into_batch(std::string_view trimmed, RelayPayloadPlan& plan);
  bool plain_chunk(const RelayPayloadPlan& plan) const;
  bool plain_silence(const RelayPayloadPlan& plan) const;
  // Each handler returns true when the task goes on waiting.
  asio::awaitable<bool> on_payload(RelayPayloadPlan& plan);
  asio::awaitable<void> on_body_end();
  asio::awaitable<void> complete();
  PolicyStep start_report(usage::CanonicalUsage observation);
  PolicyStep start_settle();
  bool usage_reported(StepOutcome reported);
  asio::awaitable<void> fail(GatewayError error, bool after_finish);
  asio::awaitable<void> time_out();
  asio::awaitable<bool> join_pending(RelayChunk chunk);
  void hand_pending_now();
  asio::awaitable<bool> flush_pending();
  asio::awaitable<bool> flush_if_pending();
  std::optional<SendOutcome> send_fresh_batch();
  void spend_idle(SteadyTime start);

  RelayAdmissionRelease admission_;
  std::optional<send::AdmissionHook> hook_;
  gateway::ReplayScope scope_;
  client::PolicyFailureSlot failure_cell_;
  runtime::ChannelSender<RelayBatch> sender_;
  // Plain chunks that found the channel full, sent together once nothing more is at hand (or before anything else).
  std::optional<RelayBatch> pending_;
  RelayChunk staged_;  // a plain chunk made while pending_ is full, before it is flushed
  PlainWhere plain_where_ = PlainWhere::fresh;  // where plain_slot made the last one
  TerminalSlotRef terminal_;
  StopRef stop_;
  client::UpstreamSettings timeouts_;
  SteadyTime deadline_;
  gateway::RetentionLimits limits_;
  StreamTranslation translation_;
  bool plain_deltas_ = true;
  client::HttpResponse response_;
  std::string chunk_;  // the body piece the parser is scanning
  streaming::SseParser parser_;
  RelayEvent event_ = RelayEvent::BodyEnd;
  std::string payload_;                     // the text of the last payload
  std::optional<GatewayError> read_error_;  // why the body could not be read
  std::optional<gateway::TransportError> body_failure_;  // the body read's own failure, once it failed
  std::optional<RetainedStreamState> retained_;
  std::optional<streaming::StreamState> state_;
  std::optional<RelayPayloadSteps> steps_;  // over the two states above
  client::Nanos idle_budget_{};
  std::atomic<bool>* last_chunk_ = nullptr;
};

// The next event of the body into event_ (and payload_ or read_error_); false when there is none at hand.
bool RelayTask::poll_parser(bool& yielded) {
  yielded = false;
  // The last payload's room takes the next one, unless it is large enough to be worth giving back.
  if (payload_.capacity() > kKeptPayloadBytes) std::string().swap(payload_);
  auto polled = parser_.poll_into(payload_);
  switch (polled.status) {
    case streaming::SseStatus::Frame:
      event_ = RelayEvent::Payload;
      return true;
    case streaming::SseStatus::End:
      event_ = RelayEvent::BodyEnd;
      return true;
    case streaming::SseStatus::Error:
      // A body the upstream cut is the transport failure it is for a whole answer, not a fault of the stream.
      read_error_ = polled.error == streaming::SseError::ReadFailed && body_failure_
                        ? gateway::gateway_error_from_http(std::move(*body_failure_))
                        : GatewayError::stream(std::string(streaming::sse_error_message(polled.error)));
      event_ = RelayEvent::Failed;
      return true;
    case streaming::SseStatus::Yield:
      yielded = true;
      return false;
    case streaming::SseStatus::NeedInput:
      break;
  }
  return false;
}

// Reads the next body piece into the parser; false when the consumer went away first. The consumer's going away
// cancels the read (the read is cancellation-safe: a cancelled read takes nothing), and the read is the only wait
// of the task that listens for that cancellation: no race of two tasks per read.
asio::awaitable<bool> RelayTask::read_chunk(SteadyTime limit, bool& timed_out) {
  timed_out = false;
  const auto listening = asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  co_await listening;
  auto reading = response_.next_chunk(limit);
  client::BodyEvent event = co_await std::move(reading);
  const auto deaf = asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await deaf;
  if (!event) {
    if (event.error().kind == gateway::TransportErrorKind::Cancelled && stop_->triggered()) co_return false;
    if (event.error().kind == gateway::TransportErrorKind::Deadline) {
      timed_out = true;
      co_return true;
    }
    body_failure_.emplace(std::move(event.error()));
    parser_.read_failed();
  } else if (!*event) {
    parser_.end_of_body();
  } else {
    chunk_ = std::move(**event);
    parser_.feed(chunk_);
  }
  co_return true;
}

// One look at the five inputs: the consumer stopping or closing the channel, either deadline (against `now`, a
// clock reading taken just before), and the next SSE event, in a rotation from a random start so that none has a
// fixed priority. Nothing when the parser needs more of the body, or (`yielded`) has stopped to let other work run.
std::optional<RelayWaitEnd> RelayTask::look(SteadyTime now, SteadyTime idle_deadline, bool& yielded) {
  yielded = false;
  const std::size_t first = relay_random_start(5);
  for (std::size_t i = 0; i < 5; ++i) {
    switch ((first + i) % 5) {
      case 0:
        if (stop_->triggered()) return RelayWaitEnd::Stop;
        break;
      case 1:
        if (sender_.receiver_closed()) return RelayWaitEnd::Stop;
        break;
      case 2:
        if (now >= deadline_) return RelayWaitEnd::TimedOut;
        break;
      case 3:
        if (now >= idle_deadline) return RelayWaitEnd::TimedOut;
        break;
      default:
        if (poll_parser(yielded)) return RelayWaitEnd::Event;
        break;
    }
  }
  return std::nullopt;
}

// The five-way wait once a look found nothing: reads the body (or lets other work run first) and looks again.
asio::awaitable<RelayWaitEnd> RelayTask::wait_event(SteadyTime idle_deadline, bool yielded) {
  const SteadyTime limit = client::earlier_deadline(idle_deadline, deadline_);
  for (;;) {
    if (yielded) {
      // The parser spent its budget on one big piece: let other work run before it goes on.
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    } else {
      bool timed_out = false;
      const bool going = co_await read_chunk(limit, timed_out);
      if (!going) co_return RelayWaitEnd::Stop;
      if (timed_out) co_return RelayWaitEnd::TimedOut;
    }
    if (const auto end = look(std::chrono::steady_clock::now(), idle_deadline, yielded)) co_return *end;
  }
}

// Prices the chunk and puts it behind the pending ones (a batch of its own when none is pending, or when the
// pending batch is full and goes first); false when the task ends.
asio::awaitable<bool> RelayTask::join_pending(RelayChunk chunk) {
  price_relay_chunk(scope_, chunk);
  if (pending_ && pending_->rest.size() + 1 >= kRelayBatchChunks) {
    const bool going = co_await flush_pending();
    if (!going) co_return false;
  }
  if (pending_) {
    pending_->rest.push_back(std::move(chunk));
  } else {
    pending_.emplace(RelayBatch{std::move(chunk), {}});
  }
  co_return true;
}

// Puts the pending batch into the channel, which had room for it before a usage report: it was due there before
// that report, whatever the report met.
void RelayTask::hand_pending_now() {
  if (!pending_) return;
  (void)sender_.try_send(*pending_);
  pending_.reset();
}

// Sends the pending batch; false when the task ends (the consumer went away, or the deadline passed and the
// stream was timed out).
asio::awaitable<bool> RelayTask::flush_pending() {
  RelayBatch batch = std::move(*pending_);
  pending_.reset();
  auto sending = send_payload_before_deadline(std::move(batch), deadline_, sender_, *stop_);
  const SendOutcome sent = co_await std::move(sending);
  if (sent == SendOutcome::DeadlinePassed) co_await time_out();
  co_return sent == SendOutcome::Sent;
}

// flush_pending when a batch is pending; true when there is none.
asio::awaitable<bool> RelayTask::flush_if_pending() {
  if (!pending_) co_return true;
  const bool going = co_await flush_pending();
  co_return going;
}

// The idle time spent since `start` counts against the idle budget.
void RelayTask::spend_idle(SteadyTime start) {
  const auto spent = std::chrono::duration_cast<client::Nanos>(std::chrono::steady_clock::now() - start);
  idle_budget_ = std::max(client::Nanos::zero(), idle_budget_ - spent);
}

// The pending batch, sent if there is room now; nothing (and the batch still pending) when the channel is full.
std::optional<SendOutcome> RelayTask::send_fresh_batch() {
  const auto sent = relay_send_now(*pending_, deadline_, sender_, *stop_);
  if (sent) pending_.reset();
  return sent;
}

asio::awaitable<void> RelayTask::time_out() {
  co_await settle_stream_timed_out(admission_.admission, timeouts_.attempt_policy_timeout, deadline_, *stop_);
  record_stream_error(*terminal_, stream_timeout_error());
}

asio::awaitable<void> RelayTask::fail(GatewayError error, bool after_finish) {
  if (!after_finish) {
    state_->ended = true;
    streaming::stream_state_reset(*state_);
  }
  co_await settle_stream_failed(admission_.admission, timeouts_.attempt_policy_timeout, deadline_, *failure_cell_,
                                *stop_);
  record_stream_error(*terminal_, std::move(error));
}

asio::awaitable<void> RelayTask::complete() {
  if (auto final_usage = retained_stream_take_final(*retained_)) {
    auto reporting = start_report(std::move(*final_usage));
    if (reporting.wait) reporting.now = co_await std::move(*reporting.wait);
    if (!usage_reported(reporting.now)) co_return;
  }
  auto settling = start_settle();
  if (settling.wait) settling.now = co_await std::move(*settling.wait);
  if (settling.now != StepOutcome::Continue) record_stream_error(*terminal_, policy_unavailable_error());
}

// The usage report made at once where the policy takes it without waiting, else the report to await: no
// coroutine is made for a report that needs none.
PolicyStep RelayTask::start_report(usage::CanonicalUsage observation) {
  const auto policy_timeout = timeouts_.attempt_policy_timeout;
  if (auto now = report_stream_usage_at_hand(observation, admission_.admission, policy_timeout, *failure_cell_,
                                             *stop_)) {
    return PolicyStep{*now, std::nullopt};
  }
  return PolicyStep{StepOutcome::Continue,
                    report_stream_usage(std::move(observation), scope_, admission_.admission, policy_timeout,
                                        deadline_, *failure_cell_, *stop_)};
}

// The completed stream's settlement made at once where the policy takes it without waiting, else the settlement
// to await.
PolicyStep RelayTask::start_settle() {
  const auto policy_timeout = timeouts_.attempt_policy_timeout;
  if (auto now = settle_stream_completed_at_hand(admission_.admission, policy_timeout, *failure_cell_, *stop_)) {
    return PolicyStep{*now, std::nullopt};
  }
  return PolicyStep{StepOutcome::Continue,
                    settle_stream_completed(admission_.admission, policy_timeout, deadline_, *failure_cell_, *stop_)};
}

// What follows a usage report, however it was made; false when the stream ends on it. A failed report hands on
// what is pending before the error; a report that outlived the deadline leaves in the channel what was due there
// before it.
bool RelayTask::usage_reported(StepOutcome reported) {
  if (reported != StepOutcome::Continue) {
    hand_pending_now();
    record_stream_error(*terminal_, policy_unavailable_error());
    return false;
  }
  if (relay_deadline_passed(deadline_)) hand_pending_now();
  return true;
}

// Where the next plain chunk is made: first of a new batch when none is pending, else behind the pending ones,
// else (the batch is full) aside until that batch has gone.
RelayChunk& RelayTask::plain_slot() {
  if (!pending_) {
    plain_where_ = PlainWhere::fresh;
    return pending_.emplace().first;
  }
  auto& rest = pending_->rest;
  if (rest.size() + 1 < kRelayBatchChunks) {
    plain_where_ = PlainWhere::behind;
    if (rest.capacity() == 0) rest.reserve(kRelayBatchChunks - 1);
    return rest.emplace_back();
  }
  plain_where_ = PlainWhere::aside;
  staged_ = RelayChunk{};
  return staged_;
}

void RelayTask::drop_plain_slot(RelayChunk& slot) {
  switch (plain_where_) {
    case PlainWhere::fresh: pending_.reset(); break;
    case PlainWhere::behind: pending_->rest.pop_back(); break;
    case PlainWhere::aside: slot = RelayChunk{}; break;
  }
}

// A plain delta made typed into its place in the batch: no value is built, and nothing is moved.
PlainTake RelayTask::take_plain_into_batch(std::string_view trimmed, RelayPayloadPlan& plan) {
  RelayChunk& slot = plain_slot();
  const PlainTake took = steps_->take_plain_delta(trimmed, payload_, slot.delta.emplace(), plan);
  if (took != PlainTake::queued) drop_plain_slot(slot);
  return took;
}

// Most payloads carry no usage, raise no error and do not end the stream: all that is left for them is to send
// their chunk, if they make one.
bool RelayTask::plain_chunk(const RelayPayloadPlan& plan) const {
  return !plan.observe_error && !plan.usage && !retained_->error && plan.translated && *plan.translated &&
         !state_->ended;
}

// The same for payloads that make no chunk (most lifecycle events): nothing is left to do for them at all.
bool RelayTask::plain_silence(const RelayPayloadPlan& plan) const {
  return !plan.observe_error && !plan.usage && !retained_->error && plan.translated && !*plan.translated &&
         !state_->ended;
}

asio::awaitable<bool> RelayTask::on_payload(RelayPayloadPlan& plan) {
  // The chunks pending from before go out ahead of anything that ends the stream, and a chunk this payload makes
  // joins them, so that the usage and closing chunks travel with the last deltas. Its usage report comes first only
  // when the channel has room for them: they would have gone in at once, and still will.
  auto& translated = plan.translated;
  if (plan.usage && pending_ && !sender_.has_room()) {
    const bool going = co_await flush_pending();
    if (!going) co_return false;
  }
  if (plan.observe_error) {
    const bool going = co_await flush_if_pending();
    if (going) co_await fail(std::move(*plan.observe_error), false);
    co_return false;
  }
  if (plan.usage) {
    auto reporting = start_report(std::move(*plan.usage));
    if (reporting.wait) reporting.now = co_await std::move(*reporting.wait);
    if (!usage_reported(reporting.now)) co_return false;
  }
  if (retained_->error) {
    const bool going = co_await flush_if_pending();
    if (!going) co_return false;
    GatewayError deferred = std::move(*retained_->error);
    retained_->error.reset();
    retained_stream_reset(*retained_);
    retained_->merged_usage = nlohmann::json::object();
    co_await fail(std::move(deferred), false);
    co_return false;
  }
  if (!translated) {
    const bool going = co_await flush_if_pending();
    if (going) co_await fail(std::move(translated.error()), false);
    co_return false;
  }
  if (*translated) {
    if (state_->ended && last_chunk_ != nullptr) last_chunk_->store(true, std::memory_order_release);
    RelayChunk chunk{std::move(**translated), std::move(plan.value), std::move(plan.delta)};
    const bool going = co_await join_pending(std::move(chunk));
    if (!going) co_return false;
  }
  if (state_->ended) {
    const bool going = co_await flush_if_pending();
    if (!going) co_return false;
    co_await complete();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> RelayTask::on_body_end() {
  // As on_payload goes: the closing chunk joins what is pending, and the final usage report comes first only when
  // the channel has room for it.
  auto closing = translation_.finish(*state_);
  auto final_usage = retained_stream_take_final(*retained_);
  if (final_usage && pending_ && !sender_.has_room()) {
    const bool going = co_await flush_pending();
    if (!going) co_return;
  }
  if (final_usage) {
    auto reporting = start_report(std::move(*final_usage));
    if (reporting.wait) reporting.now = co_await std::move(*reporting.wait);
    if (!usage_reported(reporting.now)) co_return;
  }
  if (!closing) {
    const bool going = co_await flush_if_pending();
    if (going) co_await fail(std::move(closing.error()), true);
    co_return;
  }
  if (*closing) {
    if (last_chunk_ != nullptr) last_chunk_->store(true, std::memory_order_release);
    RelayChunk chunk{std::move(**closing), std::exchange(state_->chunk_value, std::nullopt), std::nullopt};
    const bool going = co_await join_pending(std::move(chunk));
    if (!going) co_return;
  }
  {
    const bool going = co_await flush_if_pending();
    if (!going) co_return;
  }
  auto settling = start_settle();
  if (settling.wait) settling.now = co_await std::move(*settling.wait);
  if (settling.now != StepOutcome::Continue) record_stream_error(*terminal_, policy_unavailable_error());
}

asio::awaitable<void> RelayTask::run() {
  auto built = streaming::stream_state_new(scope_, limits_);
  if (!built) {
    record_stream_error(*terminal_, std::move(built.error()));
    co_return;
  }
  state_.emplace(std::move(*built));
  state_->keep_chunk_value = true;
  state_->defer_chunk_text = true;
  if (hook_) {
    streaming::toolcall::ToolCallObserver observer;
    observer.callback = [hook = std::move(*hook_)](const streaming::toolcall::ToolCallEvent& event) { hook(event); };
    hook_.reset();
    streaming::stream_state_install_handler(*state_, std::move(observer));
  }
  retained_.emplace(retained_stream_state_new(scope_, limits_));
  steps_.emplace(plain_deltas_ ? RelayWay::fast : RelayWay::read_once, translation_, *state_, *retained_);
  // A policy that reads no usage is told only that there was some: the final usage need not be kept for it.
  retained_->keeps_usage = admission_.admission && admission_.admission->reads_usage();
  idle_budget_ = timeouts_.stream_idle_timeout;
  // Events the parser already holds are handled without suspending, and a chunk that finds room in the channel
  // is sent the same way: the task only waits when it has to. Plain chunks wait in pending_ for those ready behind
  // them, and go out together as soon as nothing more is at hand, before any other item and before the task waits
  // for the body: a ready chunk never waits for one still to come.
  for (;;) {
    // One clock reading serves the idle deadline, the looks at both deadlines and the idle time spent.
    const SteadyTime start = std::chrono::steady_clock::now();
    const auto idle_deadline = relay_deadline_after(start, idle_budget_);
    if (!idle_deadline) {
      record_stream_error(*terminal_, stream_timeout_error());
      co_return;
    }
    bool yielded = false;
    auto end = look(start, *idle_deadline, yielded);
    if (!end && pending_) {
      // Nothing more at hand: the batch goes now, without a wait when the channel has room.
      const auto now = send_fresh_batch();
      if (now && *now != SendOutcome::Sent) {
        if (*now == SendOutcome::DeadlinePassed) co_await time_out();
        co_return;
      }
      if (!now) {
        const bool going = co_await flush_pending();
        if (!going) co_return;
      }
      if (yielded) {
        // The parser spent its budget on one big piece: let other work run before it goes on.
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }
    if (!end) {
      const RelayWaitEnd waited = co_await wait_event(*idle_deadline, yielded);
      end = waited;
    }
    if (*end == RelayWaitEnd::Stop) co_return;
    if (*end == RelayWaitEnd::TimedOut) {
      co_await time_out();
      co_return;
    }
    if (event_ != RelayEvent::Payload) {
      spend_idle(start);
      if (event_ == RelayEvent::Failed) {
        const bool going = co_await flush_if_pending();
        if (!going) co_return;
        GatewayError error = std::move(*read_error_);
        read_error_.reset();
        co_await fail(std::move(error), false);
        co_return;
      }
      co_await on_body_end();
      co_return;
    }
    if (const auto& admitted = admission_.admission) admitted->observe_stream_payload(payload_);
    const std::string_view trimmed = json::trim_unicode_space(payload_);
    if (trimmed.empty()) {
      spend_idle(start);
      continue;
    }
    // A payload that is not blank starts the idle time afresh, whatever the wait for it spent.
    idle_budget_ = timeouts_.stream_idle_timeout;
    RelayPayloadPlan plan;
    const PlainTake took = steps_->way() == RelayWay::fast ? take_plain_into_batch(trimmed, plan) : PlainTake::no;
    if (took == PlainTake::queued) {
      if (plain_where_ == PlainWhere::behind) continue;
      if (plain_where_ == PlainWhere::aside) {
        const bool going = co_await flush_pending();
        if (!going) co_return;
        pending_.emplace();
        pending_->first = std::move(staged_);
      }
      // A fresh batch waits for the chunks already at hand behind it (the answer's opening and its first deltas
      // travel together), never for the body: it goes as soon as a look finds nothing more.
      continue;
    }
    if (took == PlainTake::no) steps_->plan_payload(trimmed, payload_, plan);
    if (plain_silence(plan)) continue;
    if (plain_chunk(plan)) {
      RelayChunk out{std::move(**plan.translated), std::move(plan.value), std::move(plan.delta)};
      price_relay_chunk(scope_, out);
      if (pending_ && pending_->rest.size() + 1 < kRelayBatchChunks) {
        pending_->rest.push_back(std::move(out));
        continue;
      }
      if (pending_) {
        const bool going = co_await flush_pending();
        if (!going) co_return;
      }
      pending_.emplace(RelayBatch{std::move(out), {}});
      continue;
    }
    const bool going = co_await on_payload(plan);
    if (!going) co_return;
  }
}

asio::awaitable<void> run_relay_task(std::unique_ptr<RelayTask> task, RelayReadCancelRef cancel) {
  // The consumer's cancellation reaches only a body read, which turns it on for its own wait, and nothing of the
  // task throws for it.
  const auto quiet = asio::this_coro::throw_if_cancelled(false);
  co_await quiet;
  const auto deaf = asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await deaf;
  task->mark_last_chunk_in(cancel->last_chunk);
  try {
    co_await task->run();
  } catch (...) {
    // Nothing waits for this task; what it holds is released below all the same.
  }
  // Before the channel closes with the task: a consumer that has seen the end cancels nothing.
  cancel->task_ended.store(true, std::memory_order_release);
  task.reset();
}

}  // namespace


RelayStream::~RelayStream() {
  // A consumer that leaves once the last chunk is on its way (a client's encoder stops at the answer's end) leaves
  // the relay to report and settle the complete stream; the relay releases the attempt as it ends.
  const bool last_chunk = read_cancel_ && read_cancel_->last_chunk.load(std::memory_order_acquire);
  if (stop_ && !last_chunk) stop_->trigger();
  if (read_cancel_ && !read_cancel_->task_ended.load(std::memory_order_acquire)) {
    // A body read in progress ends now instead of at its idle limit.
    try {
      asio::post(read_cancel_->executor,
                 [cancel = read_cancel_] { cancel->signal.emit(asio::cancellation_type::terminal); });
    } catch (...) {
      // Posting fails only when memory runs out: the read then ends at its limit.
    }
  }
  read_cancel_.reset();
  receiver_.close();
  terminal_.reset();
  stop_.reset();
  if (admission_) {
    if (!last_chunk) admission_->release_once();
    admission_.reset();
  }
}

std::optional<client::ChunkItem> RelayStream::after_end() {
  if (finished_) return std::nullopt;
  finished_ = true;
  auto error = terminal_->take();
  if (!error) return std::nullopt;
  return client::ChunkItem(std::unexpected(std::move(*error)));
}

RelayChunk* RelayStream::take_ready(bool& ended) {
  ended = false;
  if (held_at_ < held_.size()) return &held_[held_at_++];
  std::optional<RelayBatch> batch = receiver_.try_receive(ended);
  if (!batch) {
    if (!held_.empty()) {
      held_.clear();
      held_at_ = 0;
    }
    return nullptr;
  }
  held_ = std::move(batch->rest);
  held_at_ = 0;
  first_ = std::move(batch->first);
  return &first_;
}

client::ChunkItem RelayStream::hand_out(RelayChunk chunk) {
  std::string text = valued_chunk_text(chunk);  // a typed delta's value is made here
  value_ = std::move(chunk.value);
  return client::ChunkItem(std::move(text));
}

namespace {

std::optional<ValuedChunkItem> valued_end(std::optional<client::ChunkItem> end) {
  if (!end) return std::nullopt;
  return ValuedChunkItem(std::unexpected(std::move(end->error())));
}

}  // namespace

std::optional<std::optional<ValuedChunkItem>> RelayStream::ready_valued() {
  bool ended = false;
  std::optional<std::optional<ValuedChunkItem>> out;
  // Built in place: a chunk is moved once on its way out, not once per wrapping.
  if (RelayChunk* item = take_ready(ended)) {
    out.emplace(std::in_place, std::move(*item));
  } else if (ended) {
    out.emplace(valued_end(after_end()));
  }
  return out;
}

asio::awaitable<std::optional<ValuedChunkItem>> RelayStream::next_valued() {
  if (auto ready = ready_valued()) co_return std::move(*ready);
  auto received = co_await receiver_.receive();
  if (!received) co_return valued_end(after_end());
  held_ = std::move(received->rest);
  held_at_ = 0;
  co_return ValuedChunkItem(std::move(received->first));
}

std::optional<std::optional<client::ChunkItem>> RelayStream::ready_item() {
  bool ended = false;
  if (RelayChunk* item = take_ready(ended)) return hand_out(std::move(*item));
  value_.reset();
  if (ended) return after_end();
  return std::nullopt;
}

asio::awaitable<std::optional<client::ChunkItem>> RelayStream::next() {
  // A queued chunk is taken without a coroutine of the channel's own; only an empty channel waits.
  if (auto ready = ready_item()) co_return std::move(*ready);
  auto received = co_await receiver_.receive();
  if (!received) co_return after_end();
  held_ = std::move(received->rest);
  held_at_ = 0;
  co_return hand_out(std::move(received->first));
}

std::unique_ptr<RelayStream> start_stream_relay(asio::any_io_executor caller, RelayInputs inputs) {
  // Never on the main loop (the chat's), which stands still while the console waits: a consumer that stops early
  // would leave the upstream answer open, and producing, until the next line.
  const asio::any_io_executor ex = runtime::detached_executor(caller);
  send::AdmissionRef second = inputs.admission;
  auto channel = runtime::make_channel<RelayBatch>(ex, 1);
  auto stop = std::make_shared<runtime::StopSignal>(ex);
  auto terminal = std::make_shared<TerminalSlot>();
  auto task = std::make_unique<RelayTask>(std::move(inputs), std::move(channel.sender), terminal, stop);
  // On a serial executor (the caller's shard, or a strand of its own): its steps never overlap, and neither do the
  // completions of the operations it groups, nor the cancellation of its read.
  const asio::any_io_executor serial = runtime::serial_executor(ex);
  auto cancel = std::make_shared<RelayReadCancel>(serial);
  // The signal outlives the task: its completion holds it.
  auto done = asio::bind_cancellation_slot(cancel->signal.slot(), [cancel](std::exception_ptr) {});
  asio::co_spawn(serial, run_relay_task(std::move(task), cancel), std::move(done));
  return std::make_unique<RelayStream>(std::move(channel.receiver), std::move(terminal), std::move(stop),
                                       std::move(cancel), std::move(second));
}

}  // namespace corvane::dispatch::relay
