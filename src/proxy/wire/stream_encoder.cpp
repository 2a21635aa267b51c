/*
 * Pulls native events from an inner body, folds them into one running answer and turns them into
 * the client's stream events. Text goes through the dialect's steps as it arrives, while
 * reasoning, tool calls and usage are kept until "done", when begin_finish writes or renders the
 * closing events. ready() and ready_frame() go as far as they can without waiting; next() does the
 * same work but may wait for input or for receipts to be issued. They share the queue of pending
 * events, the phase and the running answer without a lock, so calls must come one at a time. A
 * failure queues one error event and ends the reading.
 */
#include "proxy/wire/stream_encoder.hpp"

#include <cstring>
#include <utility>
#include <variant>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/usage.hpp"
#include "platform/uuid.hpp"
#include "proxy/error/error_response.hpp"
#include "proxy/wire/answer_receipts.hpp"
#include "proxy/wire/chat_stream.hpp"
#include "proxy/wire/gemini_stream.hpp"
#include "proxy/wire/messages_stream.hpp"
#include "streaming/payload_checks.hpp"

namespace corvane::proxy::wire {
// An empty result means no UUID could be drawn; start() turns that into a failed stream.
std::string random_answer_id() {
  auto uuid = platform::uuid_v4();
  if (!uuid) return {};
  std::string id = "msg_";
  uuid->append_hex(id);
  return id;
}

// The id, name, arguments and `wire_ids` are set even when the event lacks them, whereas
// `thought_signature` is left out when absent.
nlohmann::json tool_call_of(const nlohmann::json& event) {
  nlohmann::json function = nlohmann::json::object();
  function["name"] = corvane::json::member_or_null(event, "name");
  function["arguments"] = corvane::json::member_or_null(event, "arguments");
  nlohmann::json call = nlohmann::json::object();
  call["id"] = corvane::json::member_or_null(event, "id");
  call["type"] = "function";
  call["function"] = std::move(function);
  call["wire_ids"] = corvane::json::member_or_null(event, "wire_ids");
  if (const nlohmann::json* signature = corvane::json::object_member(event, "thought_signature")) {
    call["thought_signature"] = *signature;
  }
  return call;
}

// Builds the frame inside the event's own buffer when its spare capacity allows, and otherwise
// leaves it to sse_event_bytes. One data line is written, so the data must hold no line break.
std::string named_event_frame_bytes(server::SseEvent&& event) {
  const std::size_t room = server::sse_frame_room(event.name);
  if (event.data.capacity() - event.data.size() < room) {
    return server::sse_event_bytes(std::move(event));
  }
  // The layout append_sse_event writes, made where the data lies: the room at the end first (the last two bytes
  // are the blank line), then the data moves up behind the name's line and the data line's head.
  std::string out = std::move(event.data);
  const std::size_t n = out.size();
  // The room is the name's length plus 16, of which the last two bytes stay at the end. For
  // "message_stop", 12 bytes long, the room is 28 and the data starts at 26: 7 for "event: ", 12
  // for the name, 1 for the line break and 6 for "data: ".
  const std::size_t head = room - 2;
  out.append(room, '\n');
  // Source and target overlap whenever the data is longer than the head, hence memmove. The data
  // must move before the head is written over its old place.
  std::memmove(out.data() + head, out.data(), n);
  char* at = out.data();
  std::memcpy(at, "event: ", 7);
  std::memcpy(at + 7, event.name.data(), event.name.size());
  at[7 + event.name.size()] = '\n';
  std::memcpy(at + 8 + event.name.size(), "data: ", 6);
  return out;
}

void push_text_event(std::vector<server::SseEvent>& out, std::string_view name, std::string_view head,
                     std::string_view text, std::string_view tail) {
  std::string data;
  // Sixteen bytes cover the two quotes and a few escapes. The frame room is reserved as well so
  // that named_event_frame_bytes can work in place; text with many escapes may use it up and take
  // the copying path instead.
  data.reserve(head.size() + tail.size() + 16 + text.size() + server::sse_frame_room(name));
  data += head;
  corvane::json::append_json_string(data, text);
  data += tail;
  out.push_back(server::SseEvent{std::string(name), std::move(data)});
}

// The base steps send nothing live and leave the rendered answer as it is, so a dialect without
// steps of its own gives the client just its closing events.
void StreamDialect::opening(const nlohmann::json&, std::vector<server::SseEvent>&) {}
void StreamDialect::text(const nlohmann::json&, const nlohmann::json&, std::vector<server::SseEvent>&) {}
void StreamDialect::text_piece(const nlohmann::json& running, std::string& text, std::vector<server::SseEvent>& out) {
  // Wraps the piece as a JSON string so that text() sees what a "content" frame would have given
  // it. The piece is moved from, and callers must not rely on it afterwards.
  const nlohmann::json value(std::move(text));
  this->text(running, value, out);
}
void StreamDialect::close_live(std::vector<server::SseEvent>&) {}
std::expected<void, std::string> StreamDialect::end_step(nlohmann::json&) { return {}; }
std::vector<server::SseEvent> StreamDialect::closing_events(const nlohmann::json& rendered, NativeWire dialect) {
  return native_stream_closing_events(rendered, dialect);
}

std::unique_ptr<StreamDialect> stream_dialect(NativeWire dialect) {
  if (dialect == NativeWire::Chat) return chat_stream_dialect();
  if (dialect == NativeWire::Messages) return messages_stream_dialect();
  if (dialect == NativeWire::Gemini) return gemini_stream_dialect();
  return std::make_unique<StreamDialect>();
}

// `reader_` takes its limits from the member `settings_`, which therefore has to be declared
// before it. The pool is not owned and must outlive the encoder.
NativeStreamEncoder::NativeStreamEncoder(std::unique_ptr<server::BodySource> inner, NativeWire dialect,
                                         nlohmann::json requested_model, std::string scope,
                                         receipts::DefaultReceiptStore store, boost::asio::thread_pool& pool,
                                         StreamEncoderSettings settings)
    : dialect_(dialect),
      requested_model_(std::move(requested_model)),
      scope_(std::move(scope)),
      store_(std::move(store)),
      pool_(pool),
      settings_(std::move(settings)),
      reader_(settings_.limits) {
  reader_.attach(std::move(inner));
  // From here a read may hold a piece of text, an event as a value or a raw poll result; take_read
  // sorts out the three.
  reader_.give_typed_events();
}

// Runs on the first request for an event, not at construction. The phase is set first so that a
// failure below can overwrite it with `ended`, which keeps the reading loops from running on a
// half-made state.
void NativeStreamEncoder::start() {
  phase_ = Phase::reading;
  steps_ = stream_dialect(dialect_);
  std::string id = settings_.answer_id ? settings_.answer_id() : random_answer_id();
  if (id.empty()) {
    fail(kStreamFailed);  // no random id could be drawn
    return;
  }
  // Members in the order of their names, each placed at the end without a search.
  nlohmann::json message = nlohmann::json::object();
  auto& said = message.get_ref<nlohmann::json::object_t&>();
  said.emplace_hint(said.end(), "content", "");
  said.emplace_hint(said.end(), "role", "assistant");
  running_ = nlohmann::json::object();
  auto& members = running_.get_ref<nlohmann::json::object_t&>();
  members.emplace_hint(members.end(), "created", settings_.now());
  members.emplace_hint(members.end(), "finish_reason", "stop");
  members.emplace_hint(members.end(), "id", std::move(id));
  const auto placed = members.emplace_hint(members.end(), "message", std::move(message));
  // Points at the text inside `running_`, taken after the message was moved into place. Map nodes
  // stay put when members are added, so it holds until `running_` itself is moved or replaced;
  // begin_finish() clears it before that.
  content_ = &placed->second.find("content").value();
  members.emplace_hint(members.end(), "model", requested_model_);
  members.emplace_hint(members.end(), "usage", nlohmann::json::object());
  // Events queued here go to the client before the inner body is read at all.
  steps_->opening(running_, pending_);
  reasoning_.emplace(streaming::retained_state_new());
  data_bytes_ = 0;
}

// `popped_` counts the events already handed on. The queue is emptied as soon as the last one
// goes, so a non-empty `pending_` means that an event is waiting.
std::optional<server::SseEvent> NativeStreamEncoder::pop() {
  if (pending_.empty()) return std::nullopt;
  server::SseEvent event = std::move(pending_[popped_++]);
  if (popped_ == pending_.size()) {
    // All handed on: the room is kept for the next ones.
    pending_.clear();
    popped_ = 0;
  }
  return event;
}

std::string error_body_message(const nlohmann::json& body) {
  const std::string* message = corvane::json::text_member(corvane::json::member_or_null(body, "error"), "message");
  return message != nullptr ? *message : std::string(kStreamFailed);
}

// Events already queued still go out ahead of the error. `closed_` stays unset, which keeps
// pop_or_end() from logging the stream as ok afterwards.
void NativeStreamEncoder::fail_with_body(const nlohmann::json& body) {
  if (settings_.held_log) settings_.held_log->finish_error(error_body_message(body));
  pending_.push_back(native_sse_error_event(dialect_, body));
  phase_ = Phase::ended;
  reader_.close();
}

void NativeStreamEncoder::fail(std::string_view text) { fail_with_body(native_stream_failure(dialect_, text)); }

// True just for "done". A failure returns false as well, and the loops stop on it because the
// phase has become `ended`.
bool NativeStreamEncoder::take_frame(const std::string& data) {
  // The sum saturates, so a huge count cannot wrap round to below the limit. Text pieces and typed
  // events add to the same total, whichever form the reader gives.
  data_bytes_ = model::add_saturating(data_bytes_, data.size());
  if (data_bytes_ > kMaxStreamDataBytes) {
    fail(kStreamTooLarge);
    return false;
  }
  auto parsed = corvane::json::parse_json(data);
  // Data that is no JSON, or has no textual type, is passed over, though its size has been
  // counted.
  if (!parsed) return false;
  const nlohmann::json& event = *parsed;
  const std::string* type = corvane::json::text_member(event, "type");
  if (type == nullptr) return false;

  if (*type == "content") {
    const nlohmann::json& text = corvane::json::member_or_null(event, "text");
    // The running answer takes the text before the dialect is called. A text that is no string
    // adds nothing to it, yet the dialect is still called with that value.
    if (text.is_string()) streaming::json_string_append(*content_, text.get_ref<const std::string&>());
    steps_->text(running_, text, pending_);
  } else if (*type == "reasoning") {
    nlohmann::json delta = nlohmann::json::object();
    delta["reasoning"] = corvane::json::member_or_null(event, "blocks");
    if (!streaming::merge_stream_reasoning_state(*reasoning_, delta)) fail(kStreamRetainedTooLarge);
  } else if (*type == "tool_call") {
    // Indexing creates the member as null on the first call, which the next line turns into an
    // array.
    nlohmann::json& calls = running_["message"]["tool_calls"];
    if (!calls.is_array()) calls = nlohmann::json::array();
    calls.push_back(tool_call_of(event));
    // Holds until "done" brings a finish reason of its own, which replaces it.
    running_["finish_reason"] = "tool_calls";
  } else if (*type == "usage") {
    // The whole event becomes the usage, so the last one wins. `event` and `type` refer to what is
    // moved here and must not be used after it. Dropping the typed usage keeps settle_usage() from
    // overwriting this newer one.
    running_["usage"] = std::move(*parsed);
    usage_.reset();
  } else if (*type == "error") {
    fail_with_body(stream_error_event_body(dialect_, event));
  } else if (*type == "done") {
    if (const nlohmann::json* finish = corvane::json::object_member(event, "finish_reason")) {
      running_["finish_reason"] = *finish;
    }
    if (const nlohmann::json* sequence = corvane::json::object_member(event, "stop_sequence")) {
      running_["stop_sequence"] = *sequence;
    }
    if (const nlohmann::json* paused = corvane::json::object_member(event, "pause_turn")) {
      running_["pause_turn"] = *paused;
    }
    if (const nlohmann::json* full = corvane::json::object_member(event, "context_window_exceeded")) {
      running_["context_window_exceeded"] = *full;
    }
    if (const nlohmann::json* served = corvane::json::object_member(event, "x-corvane-served-model")) {
      running_["x-corvane-served-model"] = *served;
    }
    return true;
  }
  return false;
}

// True when nothing is left to wait for, be it closing events or a failure in the queue; false
// when finish() has to issue receipts before the answer can be closed.
bool NativeStreamEncoder::begin_finish() {
  // Nothing after "done" is read.
  reader_.close();
  phase_ = Phase::ended;
  content_ = nullptr;

  std::vector<nlohmann::json> blocks = streaming::snapshot_stream_reasoning(*reasoning_);
  reasoning_.reset();
  // A Chat client rebuilds a turn that streamed no text with `content` null: its receipts are filed under that
  // message, as the whole answer's are.
  if (dialect_ == NativeWire::Chat) {
    nlohmann::json& content = running_["message"]["content"];
    if (content.is_string() && content.get_ref<const std::string&>().empty()) content = nullptr;
  }
  if (!blocks.empty()) {
    nlohmann::json reasoning = nlohmann::json::array();
    // The blocks are moved out but the vector keeps its size, so blocks.empty() below still tells
    // whether there was any reasoning.
    for (auto& block : blocks) reasoning.push_back(std::move(block));
    running_["message"]["reasoning"] = std::move(reasoning);
  }

  if (blocks.empty() && (dialect_ == NativeWire::Chat || dialect_ == NativeWire::Messages)) {
    // The common text answer: its closing events are written from the running answer, with nothing to render.
    std::optional<std::vector<server::SseEvent>> events;
    if (dialect_ == NativeWire::Chat) {
      // The Chat writer takes the typed usage directly, which saves building its tree. If it
      // declines, settle_usage() further down does that for the full rendering.
      events = plain_chat_closing_events(running_, usage_ ? &*usage_ : nullptr);
    } else {
      // The Messages writer is given no typed usage, so it has to be in the running answer first.
      settle_usage();
      events = plain_messages_closing_events(running_);
    }
    // No events means the answer is not a plain one; `running_` must still be whole then, as the
    // full rendering takes it over.
    if (events) {
      running_ = nlohmann::json();
      close_with_events(std::move(*events));
      return true;
    }
  }
  settle_usage();
  nlohmann::json answer = std::move(running_);
  running_ = nlohmann::json();
  std::expected<RenderedAnswer, std::string> rendered = std::unexpected(std::string(receipts::kReceiptsUnavailable));
  // An exception while rendering becomes an ordinary failed stream instead of escaping to the
  // caller that asked for an event.
  try {
    rendered = render_native_answer(std::move(answer), dialect_, unix_now_seconds);
  } catch (...) {
    rendered = std::unexpected(std::string(receipts::kReceiptsUnavailable));
  }
  if (!rendered) {
    fail(rendered.error());
    return true;
  }
  if (!rendered->receipts.empty()) {
    // Issuing is file work on the pool: finish() waits for it.
    rendered_.emplace(std::move(*rendered));
    return false;
  }
  close_with(rendered->body);
  return true;
}

boost::asio::awaitable<void> NativeStreamEncoder::finish() {
  if (!rendered_) co_return;
  // Moved into the coroutine's own frame, so the body outlasts the wait while the member is
  // already free.
  RenderedAnswer rendered = std::move(*rendered_);
  rendered_.reset();
  auto issuing = issue_answer_receipts(pool_, store_, scope_, std::move(rendered.receipts));
  // A failure to issue receipts does not fail the stream: the closing events still go out, and the
  // text reaches the log through finish_ok().
  receipt_failure_ = co_await std::move(issuing);
  close_with(rendered.body);
}

void NativeStreamEncoder::close_with(nlohmann::json& rendered) {
  // Live output is closed before end_step() can refuse, so an error event comes after it and not
  // in the middle of it.
  steps_->close_live(pending_);
  if (auto trimmed = steps_->end_step(rendered); !trimmed) {
    fail(trimmed.error());
    return;
  }
  queue_closing(steps_->closing_events(rendered, dialect_));
}

void NativeStreamEncoder::close_with_events(std::vector<server::SseEvent> events) {
  steps_->close_live(pending_);
  queue_closing(std::move(events));
}

void NativeStreamEncoder::queue_closing(std::vector<server::SseEvent> events) {
  for (server::SseEvent& event : events) pending_.push_back(std::move(event));
  // Set on both closing paths and on no failure path; pop_or_end() relies on it to tell a
  // completed stream from a failed one.
  closed_ = true;
}

void NativeStreamEncoder::take_content(std::string& text, std::uint64_t data_bytes) {
  data_bytes_ = model::add_saturating(data_bytes_, data_bytes);
  if (data_bytes_ > kMaxStreamDataBytes) {
    fail(kStreamTooLarge);
    return;
  }
  // Must come before text_piece(), which may move the text away.
  streaming::json_string_append(*content_, text);
  steps_->text_piece(running_, text, pending_);
}

bool NativeStreamEncoder::take_event(model::StreamEvent& event, std::uint64_t data_bytes) {
  data_bytes_ = model::add_saturating(data_bytes_, data_bytes);
  if (data_bytes_ > kMaxStreamDataBytes) {
    fail(kStreamTooLarge);
    return false;
  }
  if (auto* usage = std::get_if<model::UsageEvent>(&event)) {
    // Kept as a value that stands for the answer's `usage` until settle_usage(). A later typed
    // event replaces it, and a later text frame drops it.
    usage_.emplace(std::move(usage->usage));
    return false;
  }
  if (auto* done = std::get_if<model::DoneEvent>(&event)) {
    if (done->finish_reason) running_["finish_reason"] = std::move(*done->finish_reason);
    if (done->stop_sequence) running_["stop_sequence"] = std::move(*done->stop_sequence);
    // Set just when true, so the member stays absent otherwise.
    if (done->pause_turn) running_["pause_turn"] = true;
    if (done->context_window_exceeded) running_["context_window_exceeded"] = true;
    if (done->served_model) running_["x-corvane-served-model"] = std::move(*done->served_model);
    return true;
  }
  return false;
}

void NativeStreamEncoder::settle_usage() {
  if (usage_) {
    // Read back from its text, as the answer's `usage` is when the event comes as text.
    std::string text;
    // The extra `type` member makes the result match a usage event that came as text, which
    // take_frame() stores whole.
    model::write_usage_json(*usage_, text, "type", "usage");
    usage_.reset();
    if (auto parsed = corvane::json::parse_json(text)) running_["usage"] = std::move(*parsed);
  }
}

bool NativeStreamEncoder::take_read(NativeRead& read) {
  if (read.content) {
    take_content(*read.content, read.data_bytes);
    return false;
  }
  if (read.event) return take_event(*read.event, read.data_bytes);
  return take_polled(read.polled);
}

bool NativeStreamEncoder::take_polled(const streaming::SsePoll& polled) {
  switch (polled.status) {
    case streaming::SseStatus::Frame: return take_frame(polled.frame);
    // Once "done" is seen the phase is `ended` and nothing more is read, so an end that arrives
    // here came without it.
    case streaming::SseStatus::End: fail(kStreamEndedEarly); break;
    case streaming::SseStatus::Error: fail(native_read_failure(polled.error, kStreamFailed)); break;
    case streaming::SseStatus::NeedInput:
    case streaming::SseStatus::Yield: break;  // the caller serves these before
  }
  return false;
}

// The ok record waits until the caller asks past the last closing event. If the caller stops
// asking earlier, no ok is logged here.
std::optional<server::SseEvent> NativeStreamEncoder::pop_or_end() {
  std::optional<server::SseEvent> event = pop();
  // Asked for more after the last closing event: everything before it was handed on.
  if (!event && closed_ && settings_.held_log) settings_.held_log->finish_ok(receipt_failure_);
  return event;
}

// True means the answer is known now, an event or the end; false means that next() has to be used.
bool NativeStreamEncoder::advance_ready() {
  if (!pending_.empty()) return true;
  // begin_finish() has already set the phase to `ended`, so without this test a stream with
  // receipts still to issue would look finished and lose its closing events.
  if (finish_due_) return false;
  if (phase_ == Phase::fresh) {
    start();
    if (!pending_.empty()) return true;
  }
  while (phase_ == Phase::reading) {
    std::optional<NativeRead> read = reader_.at_hand();
    if (!read) return false;  // next() waits, or lets other work run first
    if (take_read(*read) && !begin_finish()) {
      finish_due_ = true;  // receipts to issue: next() waits for them
      return false;
    }
    if (!pending_.empty()) return true;
  }
  return true;
}

// An empty outer value means a wait is needed; an outer value holding nothing means the stream has
// ended.
std::optional<std::optional<server::SseEvent>> NativeStreamEncoder::ready() {
  if (!advance_ready()) return std::nullopt;
  return pop_or_end();
}

std::optional<server::BodyFrame> NativeStreamEncoder::ready_frame() {
  std::optional<server::BodyFrame> out;
  if (!advance_ready()) return out;
  if (pending_.empty()) {
    // Called for its log record alone: with no event pending it has none to return.
    pop_or_end();
    out.emplace(std::nullopt);
    return out;
  }
  // The event is written into its frame where it waits: no copy of it is handed on.
  out.emplace(event_frame_bytes(std::move(pending_[popped_++])));
  // The same emptying as in pop(), which this path goes round.
  if (popped_ == pending_.size()) {
    pending_.clear();
    popped_ = 0;
  }
  return out;
}

boost::asio::awaitable<std::optional<server::SseEvent>> NativeStreamEncoder::next() {
  if (finish_due_) {
    // ready() read "done": the finish comes before any event, as it would have in this loop.
    finish_due_ = false;
    auto finishing = finish();
    co_await std::move(finishing);
  }
  if (!pending_.empty()) co_return pop();
  if (phase_ == Phase::fresh) {
    start();
    if (!pending_.empty()) co_return pop();
  }
  // Reasoning, tool call and usage events queue nothing for the client, so one call may take in
  // many reads before it returns. What is at hand is used first, and the coroutine waits just when
  // nothing is.
  while (phase_ == Phase::reading) {
    std::optional<NativeRead> read = reader_.at_hand();
    if (!read) {
      auto reading = reader_.next();
      NativeRead fresh = co_await std::move(reading);
      read.emplace(std::move(fresh));
    }
    // Unlike advance_ready(), this path can wait, so the finish runs at once and `finish_due_` is
    // not needed.
    if (take_read(*read) && !begin_finish()) {
      auto finishing = finish();
      co_await std::move(finishing);
    }
    if (!pending_.empty()) co_return pop();
  }
  // Reached with an empty queue, so this gives the end and, after a completed answer, settles the
  // log record.
  co_return pop_or_end();
}

std::unique_ptr<NativeStreamEncoder> native_stream_encoder(std::unique_ptr<server::BodySource> inner,
                                                           NativeWire dialect, nlohmann::json requested_model,
                                                           std::string scope, receipts::DefaultReceiptStore store,
                                                           boost::asio::thread_pool& pool,
                                                           StreamEncoderSettings settings) {
  return std::make_unique<NativeStreamEncoder>(std::move(inner), dialect, std::move(requested_model),
                                               std::move(scope), std::move(store), pool, std::move(settings));
}

// The body takes over the encoder. Wrapping it reads nothing from the inner stream, since start()
// waits for the first request.
std::unique_ptr<server::BodySource> sse_body(std::unique_ptr<NativeStreamEncoder> encoder) {
  return std::make_unique<EncodedEventBody<NativeStreamEncoder>>(std::move(encoder));
}

}  // namespace corvane::proxy::wire
