#pragma once
// The events of a streamed Responses answer: the in-progress snapshot, live text, the item events of the final
// response and the failure event. Each event is numbered by the stream's sequence counter and its data written
// compact with members in name order. The stream encoder decides what to send when; nothing here sends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/responses_items.hpp"
#include "proxy/server/sse_event.hpp"
#include "proxy/wire/responses/response_body.hpp"

namespace corvane::proxy::wire::responses {

struct ResponsesEventState {
  std::optional<std::size_t> open_message_index;  // the message item live text opened
  model::Response snapshot;                       // the response while in progress
  std::uint64_t sequence_number = 0;              // of the next event
  // The text of each live delta event of the open message between its delta and its sequence number: fixed once
  // the message is open.
  std::string live_delta_tail;
};

// The state for a stream whose response, rendered at its start, is `response`: `status` "in_progress",
// `usage` null.
ResponsesEventState responses_in_progress_snapshot(model::Response response);

// Sets `type` and `sequence_number` in `data` and frames it as the event `type`.
server::SseEvent responses_sse_event(ResponsesEventState& state, std::string_view type, nlohmann::json data);

// The frame (server::append_sse_event's bytes) of responses_sse_event for the data {"response": the response whose
// compact text (model::append_response_json) is `response_text`}: the text written once serves several events.
std::string responses_snapshot_frame(ResponsesEventState& state, std::string_view type,
                                     std::string_view response_text);

// The event whose frame (as server::append_sse_event writes it) is `frame`.
server::SseEvent responses_frame_event(std::string_view frame);

// Events for one piece of assistant text sent live: the first call opens the message item (added, content part
// added, delta), every later call gives one delta.
std::vector<server::SseEvent> responses_message_item_events(ResponsesEventState& state, std::string_view text);
// The same events' frames, appended to `out`.
void responses_message_item_frames(ResponsesEventState& state, std::string_view text, std::vector<std::string>& out);
// The one delta of a later piece, once the message item is open: what responses_message_item_events gives then.
server::SseEvent responses_text_delta_event(ResponsesEventState& state, std::string_view text);
// The same written as its frame.
std::string responses_text_delta_frame(ResponsesEventState& state, std::string_view text);

// The events that describe every item of the final response, then "response.completed" (or
// "response.incomplete"). Every content part is announced before its other events, so a client that builds the
// item from the events ends with the final item.
std::vector<server::SseEvent> responses_stream_events(ResponsesEventState& state, model::Response final_response);

// Puts the message whose text went out live (if any) at the output index it was opened at, with the items that
// came before it in `response` after it, so that every index names one item from its announcement to the end. A
// response without that message gets it back, finished, holding the text sent.
void place_live_message(model::Response& response, const ResponsesEventState& state);

// The final response of a plain answer (its text only) whose text went out live as the message at output index 0,
// written already (append_plain_response), with where its message item, first part and that part's text stand.
struct PlainClosing {
  std::string response_text;
  PlainResponseSpans spans;
  std::string item_id;
  bool incomplete = false;
};

// The same events one at a time, so that only the event being sent is held (the whole answer text is in several
// of them).
class ResponsesClosingEvents {
 public:
  explicit ResponsesClosingEvents(model::Response final_response);
  // The events of that response cut from its text: the ones the response built would give, without building it.
  explicit ResponsesClosingEvents(PlainClosing plain);
  // The next event, numbered by `state`; nothing after the final one.
  std::optional<server::SseEvent> next(ResponsesEventState& state);
  // The same written as its frame (server::append_sse_event's bytes).
  std::optional<std::string> next_frame(ResponsesEventState& state);

 private:
  enum class Step : std::uint8_t {
    item_begin, item_added, part_begin, part_added, part_delta, text_done, part_done, call_delta, call_done,
    item_done, finished, ended,
  };

  Step after_added() const;
  bool part_is_text() const;
  bool part_streamed() const;
  server::SseEvent output_text_done_or_delta(ResponsesEventState& state, const model::OutputItem& item,
                                             bool delta) const;

  std::optional<std::string> plain_frame(ResponsesEventState& state);

  model::Response response_;
  std::optional<PlainClosing> plain_;
  bool placed_ = false;  // the live message moved to its index, on the first event
  std::size_t item_ = 0;
  std::size_t part_ = 0;
  bool live_ = false;
  std::size_t items_size_ = 0;  // of the item-done events so far: what sizes the final event
  Step step_ = Step::item_begin;
};

// "response.failed" with the snapshot, its `status` "failed" and `error` {code "server_error", message}.
server::SseEvent responses_terminal_event(ResponsesEventState& state, std::string_view message,
                                          std::string_view code = "server_error");

// "msg_<response id without its leading "resp_"s>_<index>".
std::string responses_message_item_id(std::string_view response_id, std::size_t output_index);

}  // namespace corvane::proxy::wire::responses
