#pragma once
// A streamed answer re-encoded for a Chat, Messages or Gemini client. Answer text goes out as it arrives; tool
// calls and reasoning go out only at the end, from the answer rendered (and its receipts issued) after "done", so
// a client never holds a call or a signature whose receipt does not exist. The encoder is a pull source: it reads
// the inner body only when asked for its next event, so a slow client slows the reading.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/usage_log.hpp"
#include "proxy/server/service.hpp"
#include "proxy/server/sse_event.hpp"
#include "proxy/wire/native_event_stream.hpp"
#include "proxy/wire/native_wire.hpp"
#include "proxy/wire/response.hpp"
#include "receipts/store.hpp"
#include "streaming/sse_parser.hpp"
#include "streaming/stream_reasoning.hpp"

namespace corvane::proxy::wire {

inline constexpr std::uint64_t kMaxStreamDataBytes = 33554432;

inline constexpr std::string_view kStreamFailed = "upstream stream failed";
inline constexpr std::string_view kStreamTooLarge = "response exceeds size limit";
inline constexpr std::string_view kStreamRetainedTooLarge = "upstream stream retained state exceeds limit";
inline constexpr std::string_view kStreamEndedEarly = "stream ended before completion";

// "msg_" and a random UUID's 32 lowercase hexadecimal digits: the id of a streamed answer; empty when no random
// bytes could be drawn.
std::string random_answer_id();

// A native "tool_call" event as the chat call the rendered answer carries.
nlohmann::json tool_call_of(const nlohmann::json& event);

// The event's frame: server::sse_event_bytes, written in the event's own data text also when the event is named
// and its text has sse_frame_room spare (the encoders reserve it), which saves a copy.
std::string named_event_frame_bytes(server::SseEvent&& event);
inline std::string event_frame_bytes(server::SseEvent&& event) {
  if (event.name.empty()) return server::sse_event_bytes(std::move(event));
  return named_event_frame_bytes(std::move(event));
}

// A text delta's event: the text as a JSON string between a dialect's fixed head and tail, with the room to be
// framed in place.
void push_text_event(std::vector<server::SseEvent>& out, std::string_view name, std::string_view head,
                     std::string_view text, std::string_view tail);

// A pull encoder (anything with `next()` giving optional SseEvents) as a response body: one event, one frame.
template <class Encoder>
class EncodedEventBody final : public server::BodySource {
 public:
  explicit EncodedEventBody(std::unique_ptr<Encoder> encoder) : encoder_(std::move(encoder)) {}

  boost::asio::awaitable<server::BodyFrame> next() override {
    if constexpr (requires(Encoder& e) { e.next_frame(); }) {
      auto pulling = encoder_->next_frame();
      server::BodyFrame frame = co_await std::move(pulling);
      co_return frame;
    } else {
      auto pulling = encoder_->next();
      std::optional<server::SseEvent> event = co_await std::move(pulling);
      if (!event) co_return std::optional<std::string>();
      co_return std::optional<std::string>(server::sse_event_bytes(std::move(*event)));
    }
  }

  std::optional<server::BodyFrame> ready_frame() override {
    if constexpr (requires(Encoder& e) { e.ready_frame(); }) {
      return encoder_->ready_frame();
    } else if constexpr (requires(Encoder& e) { e.ready(); }) {
      std::optional<std::optional<server::SseEvent>> event = encoder_->ready();
      if (!event) return std::nullopt;
      if (!*event) return server::BodyFrame(std::optional<std::string>());
      return server::BodyFrame(std::optional<std::string>(event_frame_bytes(std::move(**event))));
    } else {
      return std::nullopt;
    }
  }

 private:
  std::unique_ptr<Encoder> encoder_;
};

// What one client dialect adds to the shared encoder. The defaults stream nothing live: every event comes from the
// rendered answer at the end.
class StreamDialect {
 public:
  virtual ~StreamDialect() = default;
  // Before anything is read; `running` is the fresh running answer.
  virtual void opening(const nlohmann::json& running, std::vector<server::SseEvent>& out);
  // For one "content" event: its `text` member (null when absent).
  virtual void text(const nlohmann::json& running, const nlohmann::json& text, std::vector<server::SseEvent>& out);
  // The same for a `text` member that is a string, given as its text, which it may take (by default it is made
  // a value for text()).
  virtual void text_piece(const nlohmann::json& running, std::string& text, std::vector<server::SseEvent>& out);
  // Closes what was streamed live, once the answer has been rendered and before the end step checks it.
  virtual void close_live(std::vector<server::SseEvent>& out);
  // Trims from the rendered answer what was already streamed; an error text fails the stream.
  virtual std::expected<void, std::string> end_step(nlohmann::json& rendered);
  // The events that close the stream, made from the rendered answer its end step has trimmed.
  virtual std::vector<server::SseEvent> closing_events(const nlohmann::json& rendered, NativeWire dialect);
};

std::unique_ptr<StreamDialect> stream_dialect(NativeWire dialect);

struct StreamEncoderSettings {
  WallSeconds now = unix_now_seconds;
  // The running answer's id; empty: "msg_" and a random UUID's 32 hexadecimal digits.
  std::function<std::string()> answer_id;
  streaming::SseLimits limits = streaming::SSE_LIMITS;
  // The request's log record: "ok" once the closing events were handed on, "error" with the text of an error end.
  std::shared_ptr<dispatch::HeldLogRecord> held_log;
};

// The message of a dialect error body ({"error":{"message":...}}); "upstream stream failed" when it has none.
std::string error_body_message(const nlohmann::json& body);

class NativeStreamEncoder {
 public:
  NativeStreamEncoder(std::unique_ptr<server::BodySource> inner, NativeWire dialect, nlohmann::json requested_model,
                      std::string scope, receipts::DefaultReceiptStore store, boost::asio::thread_pool& pool,
                      StreamEncoderSettings settings = {});
  NativeStreamEncoder(const NativeStreamEncoder&) = delete;
  NativeStreamEncoder& operator=(const NativeStreamEncoder&) = delete;

  // The next event for the client, or nothing once the stream has ended. Never fails: a failure is the dialect's
  // error event, after which the stream ends.
  boost::asio::awaitable<std::optional<server::SseEvent>> next();
  // What next() would give when it needs no wait: an event, or nothing at the end; else nothing at all.
  std::optional<std::optional<server::SseEvent>> ready();
  // The same written as a body frame: the event's bytes, or the end.
  std::optional<server::BodyFrame> ready_frame();

 private:
  enum class Phase : std::uint8_t { fresh, reading, ended };

  void start();
  // Reads what is at hand until an event waits or the stream has ended (true), or until that needs a wait.
  bool advance_ready();
  // Handles one frame's data text; true once "done" has been read.
  bool take_frame(const std::string& data);
  // A "content" event's text, whose data text has `data_bytes` bytes: what take_frame does with its frame.
  void take_content(std::string& text, std::uint64_t data_bytes);
  // The same for a "usage" or "done" event; true once "done" has been read.
  bool take_event(model::StreamEvent& event, std::uint64_t data_bytes);
  // Makes the running answer's `usage` from the typed one when that came last.
  void settle_usage();
  // Handles what the reader gave (a frame, the end or a failure); true once "done" has been read.
  bool take_polled(const streaming::SsePoll& polled);
  bool take_read(NativeRead& read);
  // Ends the reading once "done" has been read and renders the answer. True when the finish is complete (the
  // closing events are queued, or the stream failed); false when the answer's receipts wait for finish().
  bool begin_finish();
  // Issues the receipts begin_finish left, then queues the closing events.
  boost::asio::awaitable<void> finish();
  void close_with(nlohmann::json& rendered);
  // The same with the closing events already made from the running answer (the dialect's end step has nothing
  // to trim from them).
  void close_with_events(std::vector<server::SseEvent> events);
  void queue_closing(std::vector<server::SseEvent> events);
  // The next queued event, or the end (the request's log record is then finished).
  std::optional<server::SseEvent> pop_or_end();
  void fail(std::string_view text);
  void fail_with_body(const nlohmann::json& body);
  std::optional<server::SseEvent> pop();

  NativeWire dialect_;
  nlohmann::json requested_model_;
  std::string scope_;
  receipts::DefaultReceiptStore store_;
  boost::asio::thread_pool& pool_;
  StreamEncoderSettings settings_;

  Phase phase_ = Phase::fresh;
  std::unique_ptr<StreamDialect> steps_;
  NativeEventReader reader_;
  bool finish_due_ = false;  // "done" was read by ready() and receipts wait: next() runs the finish
  std::optional<RenderedAnswer> rendered_;  // the rendered answer whose receipts finish() issues
  std::uint64_t data_bytes_ = 0;
  nlohmann::json running_;
  nlohmann::json* content_ = nullptr;  // running_'s message content, while running_ is the running answer
  // The last "usage" event when it came as a value: it stands for the running answer's `usage`, which is made
  // from it only for an answer that has to be rendered.
  std::optional<model::Usage> usage_;
  std::optional<streaming::StreamReasoningState> reasoning_;
  // Events not handed on yet: those from popped_ on (the vector is emptied once they all are, so it is empty
  // exactly when none waits).
  std::vector<server::SseEvent> pending_;
  std::size_t popped_ = 0;
  std::optional<std::string> receipt_failure_;  // the store's text when the answer's receipts were not issued
  bool closed_ = false;                         // the closing events were queued
};

// The encoder over `inner`, the native event stream of the chat handler's answer.
std::unique_ptr<NativeStreamEncoder> native_stream_encoder(std::unique_ptr<server::BodySource> inner,
                                                           NativeWire dialect, nlohmann::json requested_model,
                                                           std::string scope, receipts::DefaultReceiptStore store,
                                                           boost::asio::thread_pool& pool,
                                                           StreamEncoderSettings settings = {});

// The encoder's events written as event-stream bytes, one frame per event.
std::unique_ptr<server::BodySource> sse_body(std::unique_ptr<NativeStreamEncoder> encoder);

}  // namespace corvane::proxy::wire
