#pragma once
// A streamed answer re-encoded for a Responses client. The response is named after the upstream answer when the
// inner stream opens with its identity; text goes out live as the message's deltas (unless a hosted search tool
// holds it back), and every other item only at the end, from the answer rendered (its receipts issued) after
// "done". Every other ending is one "response.failed". A pull source: the inner body is read only when the next
// event is asked for.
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
#include "model/usage.hpp"
#include "proxy/server/service.hpp"
#include "proxy/server/sse_event.hpp"
#include "proxy/wire/native_event_stream.hpp"
#include "proxy/wire/response.hpp"
#include "proxy/wire/responses/events.hpp"
#include "receipts/store.hpp"
#include "streaming/sse_parser.hpp"
#include "streaming/stream_reasoning.hpp"

namespace corvane::proxy::wire::responses {

inline constexpr std::string_view kResponsesStreamFailed = "upstream stream failed";
inline constexpr std::string_view kResponsesStreamRetainedTooLarge = "upstream stream retained state exceeds limit";
inline constexpr std::string_view kResponsesStreamEndedEarly = "stream ended before completion";
inline constexpr std::string_view kResponsesRenderUnavailable = "native replay metadata unavailable";
inline constexpr std::string_view kResponsesMalformedOutput = "malformed Responses output";

// The final rendering of the whole answer, run on the blocking pool: the Responses response object as JSON, or an
// error text.
using ResponsesRender = std::function<std::expected<nlohmann::json, std::string>(
    nlohmann::json answer, const receipts::DefaultReceiptStore& store, std::string_view scope)>;

// What a Responses request keeps for its streamed answer.
struct ResponsesStreamRequest {
  nlohmann::json model;        // the request's model
  nlohmann::json carrier;      // x-responses-tools, x-responses-controls and the request's metadata members
  bool include_encrypted = false;
};

struct ResponsesStreamSettings {
  WallSeconds now = unix_now_seconds;
  // The answer's id before any identity; empty: "msg_" and a random UUID's 32 hexadecimal digits.
  std::function<std::string()> answer_id;
  streaming::SseLimits limits = streaming::SSE_LIMITS;
  // Empty: the response as render_responses_answer makes it, its receipts issued apart (the same response
  // render_native_response would give, never written as a value).
  ResponsesRender render;
  // The request's log record: "ok" once the closing events were handed on, "error" with the text of a failed end.
  std::shared_ptr<dispatch::HeldLogRecord> held_log;
};

class ResponsesStreamEncoder {
 public:
  ResponsesStreamEncoder(std::unique_ptr<server::BodySource> inner, std::string scope,
                         receipts::DefaultReceiptStore store, boost::asio::thread_pool& pool,
                         ResponsesStreamRequest request, ResponsesStreamSettings settings = {});
  ResponsesStreamEncoder(const ResponsesStreamEncoder&) = delete;
  ResponsesStreamEncoder& operator=(const ResponsesStreamEncoder&) = delete;

  // The next event for the client, or nothing once the stream has ended (and on every later call).
  boost::asio::awaitable<std::optional<server::SseEvent>> next();
  // What next() would give when it needs no wait: an event, or nothing at the end; else nothing at all.
  std::optional<std::optional<server::SseEvent>> ready();
  // The same written as body frames: each event's bytes (server::append_sse_event's), or the end.
  boost::asio::awaitable<server::BodyFrame> next_frame();
  std::optional<server::BodyFrame> ready_frame();

 private:
  enum class Phase : std::uint8_t { fresh, reading, ended };

  boost::asio::awaitable<void> open();
  // open()'s steps before and after its first read; open_at_hand() opens without a wait when that read is at hand.
  bool open_begin();
  void open_end(std::optional<NativeRead> first);
  bool open_at_hand();
  // Handles one frame's data; false once the loop must stop (done, error, failure).
  bool take_frame(const std::string& data);
  // Handles what the reader gave (a frame, the end or a failure); false once the loop must stop.
  bool take_polled(const streaming::SsePoll& polled);
  bool take_read(NativeRead& read);
  // A "usage" or "done" event the reader gave as a value, taken as its frame would be.
  bool take_event(model::StreamEvent& event);
  void take_content(std::string_view piece);
  boost::asio::awaitable<void> finish();
  // The closing events of a plain answer, written from its text; false, changing nothing, for any other answer.
  bool finish_plain();
  void stop_reading();
  // Ends the stream with "response.failed" carrying `fallback`, shaped by the controls (their refusal ignored).
  void fail_with(model::Response fallback, std::string_view text);
  void fail_snapshot(std::string_view text);
  // The running answer as a value, made from what the stream held of it the first time it is needed.
  nlohmann::json& answer();
  // The opening response as the snapshot the live items went into: made only for a failure event.
  void shape_opening();
  void push(server::SseEvent event);
  bool waiting() const { return !pending_.empty() || closing_.has_value(); }
  // The next event's frame, or nothing at the end.
  std::optional<std::string> pop();
  // What ready() and next() give, as frames.
  std::optional<std::optional<std::string>> ready_text();
  boost::asio::awaitable<std::optional<std::string>> next_text();

  std::string scope_;
  receipts::DefaultReceiptStore store_;
  boost::asio::thread_pool& pool_;
  ResponsesStreamRequest request_;
  ResponsesStreamSettings settings_;

  Phase phase_ = Phase::fresh;
  NativeEventReader reader_;
  std::optional<NativeRead> unread_;  // a first frame that was no identity
  // The running answer holds no tree until a frame or the finish needs one (answer()): a plain answer never does.
  // Until then it is its id, creation time, model, finish reason and served model; the creation time and the model
  // never change once the stream has opened.
  nlohmann::json answer_;
  bool answer_made_ = false;
  std::string answer_id_;
  nlohmann::json created_at_;
  nlohmann::json model_;
  nlohmann::json finish_reason_ = "stop";
  std::optional<nlohmann::json> served_;
  bool opening_due_ = false;  // events_.snapshot holds only its id and the live items: shape_opening() is due
  std::string digest_;   // of the answer's id, once it is known: every response of the stream is named by it
  std::string text_;     // the message text so far; goes into answer_ at the end
  std::string scratch_;  // decoded text of the frame being read
  ResponsesEventState events_;
  std::optional<streaming::StreamReasoningState> reasoning_;
  bool hold_text_ = false;
  bool done_seen_ = false;
  bool finish_due_ = false;  // ready() stopped the loop; next() runs the finish
  std::optional<std::string_view> failure_;
  bool rate_limited_ = false;  // the upstream failure is a rate limit: the failed response's code says so
  // The last "usage" event when it came as a value: it stands for answer_'s `usage`, which is made from it only
  // for an answer that is not finished as a plain one.
  std::optional<model::Usage> usage_;
  // The frames of the events not handed on yet: those from popped_ on (emptied once they all are, so it is empty
  // exactly when none waits).
  std::vector<std::string> pending_;
  std::size_t popped_ = 0;
  std::optional<ResponsesClosingEvents> closing_;  // made one at a time as they are asked for
  std::optional<std::string> receipt_failure_;     // the store's text when the answer's receipts were not issued
};

// The text of a native "content" frame read without building the frame's value; nothing when the frame is anything
// else or needs the full reader. Its answer is the one the full reader's value gives. `scratch` holds decoded text.
std::optional<std::string_view> responses_content_frame_text(std::string_view data, std::string& scratch);

// The value of a native "usage" or "done" frame read in one pass, without its "x-corvane-usage" (which the encoder
// never reads): nothing when the frame is anything else or holds another array or object. Each member it gives is
// the full reader's. `scratch` holds decoded names.
std::optional<nlohmann::json> responses_usage_or_done_frame(std::string_view data, std::string& scratch);

// What an identity frame names the response by: its non-empty text `id`, its numeric `created` and its text
// `model`, each when it is so.
struct ResponsesFrameIdentity {
  std::optional<std::string> id;
  std::optional<nlohmann::json> created;
  std::optional<std::string> model;
  bool operator==(const ResponsesFrameIdentity&) const = default;
};

// The identity of a native "response_identity" frame, or nothing for any other frame (or text that is no JSON).
// Read in one pass when its members are scalars, else from the frame's value; either way what
// responses_parsed_frame_identity, reading the value, gives. `scratch` holds decoded names.
std::optional<ResponsesFrameIdentity> responses_frame_identity(std::string_view data, std::string& scratch);
std::optional<ResponsesFrameIdentity> responses_parsed_frame_identity(std::string_view data);

std::unique_ptr<ResponsesStreamEncoder> responses_stream_encoder(std::unique_ptr<server::BodySource> inner,
                                                                 std::string scope,
                                                                 receipts::DefaultReceiptStore store,
                                                                 boost::asio::thread_pool& pool,
                                                                 ResponsesStreamRequest request,
                                                                 ResponsesStreamSettings settings = {});

// The event-stream body of a Responses client over `inner`, the native event stream of the chat handler: the
// encoder's events, one frame each. The keep-alive comes from whoever serves it (sse_keepalive_poll).
std::unique_ptr<server::BodySource> wire_stream_state_new(std::unique_ptr<server::BodySource> inner,
                                                          std::string scope, receipts::DefaultReceiptStore store,
                                                          boost::asio::thread_pool& pool,
                                                          ResponsesStreamRequest request,
                                                          ResponsesStreamSettings settings = {});

}  // namespace corvane::proxy::wire::responses
