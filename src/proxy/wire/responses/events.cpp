/*
 * Produces the server-sent events of a streamed Responses answer, either as event objects or as
 * ready frames. A state made from the response in progress comes first; live text then opens one
 * message in its snapshot and goes out as deltas. When the answer is complete,
 * ResponsesClosingEvents walks the final response and sends what the client has not yet been sent,
 * one event per call, while responses_terminal_event reports a failure instead. Every event takes
 * the next number from the state's shared counter as it is built, so events must be sent in the
 * order they are made.
 */
#include "proxy/wire/responses/events.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "proxy/wire/stream_encoder.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using corvane::json::member_or_null;

using nlohmann::json;

constexpr std::string_view kOutputTextDelta = "response.output_text.delta";

// The starting shape of a text part, used both to announce a part and to close a live message that
// received no text.
json empty_output_text_part() {
  json part = json::object();
  part["annotations"] = json::array();
  part["text"] = "";
  part["type"] = "output_text";
  return part;
}

// What announces a content part before its text arrives.
json announced_part(const json& element) {
  const auto type = element.is_object() ? element.find("type") : element.end();
  if (element.is_object() && type != element.end() && type->is_string()) {
    if (*type == "output_text") return empty_output_text_part();
    if (*type == "refusal") return json{{"refusal", ""}, {"type", "refusal"}};
  }
  // A part of another type has no empty form here, so it is announced whole.
  return element;
}

// The shared null lets callers copy the result without a test for a missing member. A found value
// is a reference into the item and lives only as long as the item keeps it.
const json& extra_or_null(const model::OutputItem& item, const std::string& name) {
  static const json kNull;
  const auto it = item.extra.find(name);
  return it == item.extra.end() ? kNull : it->second;
}

// The members common to events about an item; responses_sse_event adds the type and the sequence
// number later.
json item_event(std::size_t output_index, const std::string& item_id) {
  json data = json::object();
  data["item_id"] = item_id;
  data["output_index"] = output_index;
  return data;
}

json content_event(std::size_t output_index, const std::string& item_id, std::size_t content_index) {
  json data = item_event(output_index, item_id);
  data["content_index"] = content_index;
  return data;
}

// The delta event of every live text piece, written from fixed pieces around its values (members in name order)
// with the delta's escaping sized in.
server::SseEvent output_text_delta(ResponsesEventState& state, std::size_t output_index, std::string_view item_id,
                                   std::size_t content_index, std::string_view delta) {
  server::SseEvent event{std::string(kOutputTextDelta), {}};
  std::string& out = event.data;
  // An eighth of the delta is added for escapes, so 80 bytes of text get 10 more. A text with more
  // escapes is still written correctly, as the string grows when it has to.
  out.reserve(delta.size() + delta.size() / 8 + item_id.size() + 160 + server::sse_frame_room(kOutputTextDelta));
  out += R"({"content_index":)";
  corvane::json::append_json_number(out, static_cast<std::uint64_t>(content_index));
  out += R"(,"delta":)";
  corvane::json::append_json_string(out, delta);
  out += R"(,"item_id":)";
  corvane::json::append_json_string(out, item_id);
  out += R"(,"logprobs":[],"output_index":)";
  corvane::json::append_json_number(out, static_cast<std::uint64_t>(output_index));
  out += R"(,"sequence_number":)";
  corvane::json::append_json_number(out, state.sequence_number++);
  out += R"(,"type":"response.output_text.delta"})";
  return event;
}

// What follows the delta in every live delta event of the message at `output_index`, up to the sequence number.
std::string live_delta_tail(std::string_view item_id, std::size_t output_index) {
  // The id and the output index stay the same while the message is open, so they are escaped and
  // formatted once. The text stops right before the sequence number, the first value that changes
  // with each delta.
  std::string tail = R"(,"item_id":)";
  corvane::json::append_json_string(tail, item_id);
  tail += R"(,"logprobs":[],"output_index":)";
  corvane::json::append_json_number(tail, static_cast<std::uint64_t>(output_index));
  tail += R"(,"sequence_number":)";
  return tail;
}

// An event's frame written in one text: the name's line and the data line's head, the data, then the blank line
// (what server::append_sse_event writes for it), with `data_size` reserved for the data.
std::string begin_frame(std::string_view type, std::size_t data_size) {
  using namespace std::string_view_literals;
  std::string out;
  out.reserve(data_size + server::sse_frame_room(type));
  out += "event: "sv;
  out += type;
  out += "\ndata: "sv;
  return out;
}

void end_frame(std::string& out) {
  using namespace std::string_view_literals;
  // The first line end closes the data line and the second makes the blank line that ends an
  // event. The data itself must therefore contain no raw line end.
  out += "\n\n"sv;
}

// The closing events carry the whole answer text, some of them more than once: they are written member by member
// straight from the values they name, into text sized beforehand, so the text is neither copied nor regrown.
server::SseEvent sized_event(std::string_view type, std::size_t size) {
  server::SseEvent event{std::string(type), {}};
  // The 192 bytes are for what the given size leaves out: member names, numbers and the type.
  event.data.reserve(size + 192);
  return event;
}

server::SseEvent output_text_done(ResponsesEventState& state, std::size_t output_index, const std::string& item_id,
                                  std::size_t content_index, const json& text) {
  constexpr std::string_view kType = "response.output_text.done";
  server::SseEvent event = sized_event(kType, item_id.size() + corvane::json::json_text_length(text));
  // The members are written by hand in name order, the order in which the default nlohmann object
  // sorts them, so this event reads like those built through responses_sse_event. A new member has
  // to go in at its sorted place.
  corvane::json::JsonObjectWriter w(event.data);
  w.number("content_index", static_cast<std::uint64_t>(content_index));
  w.string("item_id", item_id);
  w.raw("logprobs", "[]");
  w.number("output_index", static_cast<std::uint64_t>(output_index));
  w.number("sequence_number", state.sequence_number++);
  w.value("text", text);
  w.string("type", kType);
  w.finish();
  return event;
}

server::SseEvent content_part_done(ResponsesEventState& state, std::size_t output_index, const std::string& item_id,
                                   std::size_t content_index, const json& part) {
  constexpr std::string_view kType = "response.content_part.done";
  server::SseEvent event = sized_event(kType, item_id.size() + corvane::json::json_text_length(part));
  corvane::json::JsonObjectWriter w(event.data);
  w.number("content_index", static_cast<std::uint64_t>(content_index));
  w.string("item_id", item_id);
  w.number("output_index", static_cast<std::uint64_t>(output_index));
  w.value("part", part);
  w.number("sequence_number", state.sequence_number++);
  w.string("type", kType);
  w.finish();
  return event;
}

server::SseEvent output_item_done(ResponsesEventState& state, std::size_t output_index,
                                  const model::OutputItem& item) {
  constexpr std::string_view kType = "response.output_item.done";
  server::SseEvent event = sized_event(kType, model::output_item_json_size(item));
  corvane::json::JsonObjectWriter w(event.data);
  model::append_output_item_json(w.key("item"), item);
  w.number("output_index", static_cast<std::uint64_t>(output_index));
  w.number("sequence_number", state.sequence_number++);
  w.string("type", kType);
  w.finish();
  return event;
}

// `items_size`: the size of the item events already written, which hold every item as the response does; the
// members around them are small, so the text is sized from that without measuring the response again.
server::SseEvent response_finished(ResponsesEventState& state, const model::Response& response,
                                   std::size_t items_size) {
  const auto status = response.extra.find("status");
  // Only the text incomplete selects response.incomplete; a missing status, one that is not text,
  // or another word gives response.completed.
  const bool incomplete = status != response.extra.end() && status->second.is_string() && status->second == "incomplete";
  const std::string_view type = incomplete ? "response.incomplete" : "response.completed";
  // Two item events of 300 and 500 bytes, for example, reserve 800 + 1024 here and another 192 in
  // sized_event, 2016 bytes in all.
  server::SseEvent event = sized_event(type, items_size + 1024);
  corvane::json::JsonObjectWriter w(event.data);
  model::append_response_json(w.key("response"), response);
  w.number("sequence_number", state.sequence_number++);
  w.string("type", type);
  w.finish();
  return event;
}

// The item as announced before its content: in progress, with no text, arguments or input yet.
model::OutputItem announced_item(const model::OutputItem& item) {
  // What is not overwritten below, such as the id, is announced as it will be finished. The full
  // values follow in the later events of the item.
  model::OutputItem copy = item;
  copy.extra["status"] = "in_progress";
  if (item.type == "function_call") copy.extra["arguments"] = "";
  if (item.type == "custom_tool_call") copy.extra["input"] = "";
  // An empty list rather than no list, so that content is present in the announced message.
  if (item.type == "message") copy.content = std::vector<json>{};
  return copy;
}

}  // namespace

// The id depends only on the response id and the index, so the same pair gives the same id each
// time. Leading resp_ prefixes are all removed: resp_abc with index 0 gives msg_abc_0, and so does
// resp_resp_abc.
std::string responses_message_item_id(std::string_view response_id, std::size_t output_index) {
  while (response_id.starts_with("resp_")) response_id.remove_prefix(5);
  std::string id = "msg_";
  id += response_id;
  id += '_';
  id += std::to_string(output_index);
  return id;
}

// Must come before the other functions that take the state. Output items already in the response
// stay in the snapshot, and their number decides the index at which a live message is opened.
ResponsesEventState responses_in_progress_snapshot(model::Response response) {
  ResponsesEventState state;
  state.snapshot = std::move(response);
  state.snapshot.extra["status"] = "in_progress";
  state.snapshot.extra["usage"] = nullptr;
  return state;
}

// The event name and the type member are the same text. Both type and sequence_number replace
// members of that name already in data, which has to be an object or null for the assignments to
// work.
server::SseEvent responses_sse_event(ResponsesEventState& state, std::string_view type, json data) {
  data["type"] = type;
  data["sequence_number"] = state.sequence_number++;
  return server::SseEvent{std::string(type), corvane::json::to_json_string(data)};
}

std::string responses_snapshot_frame(ResponsesEventState& state, std::string_view type,
                                     std::string_view response_text) {
  // The response text is inserted unparsed, so it must be one complete JSON value on a single
  // line. The type is counted because it appears in the data as well as in the event line; the 64
  // bytes cover 42 of fixed text and quotes and leave 22 for the number.
  std::string out = begin_frame(type, response_text.size() + type.size() + 64);
  out += R"({"response":)";
  out += response_text;
  out += R"(,"sequence_number":)";
  corvane::json::append_json_number(out, state.sequence_number++);
  out += R"(,"type":)";
  corvane::json::append_json_string(out, type);
  out += '}';
  end_frame(out);
  return out;
}

// Takes apart what begin_frame and end_frame put together. For the name a and the data {}, the
// line end is found at 8, the name is the 1 byte from 7, and 9 bytes are dropped; removing 6 in
// front and 2 behind then leaves {}. A frame with an event line must have its line end, and the
// data must be a single line. Without an event line the name stays empty.
server::SseEvent responses_frame_event(std::string_view frame) {
  server::SseEvent event;
  if (frame.starts_with("event: ")) {
    const std::size_t end = frame.find('\n');
    event.name = frame.substr(7, end - 7);
    frame.remove_prefix(end + 1);
  }
  // Removing more than a view holds is undefined, so both cuts are limited to its size and a frame
  // that is too short ends with empty data.
  frame.remove_prefix(std::min<std::size_t>(frame.size(), 6));  // "data: "
  frame.remove_suffix(std::min<std::size_t>(frame.size(), 2));  // the data line's end and the blank line
  event.data = frame;
  return event;
}

void responses_message_item_frames(ResponsesEventState& state, std::string_view text, std::vector<std::string>& out) {
  using namespace std::string_view_literals;
  // The first piece of text opens the message and yields three frames, later pieces one. With the
  // counter at 2, the item takes number 2, its part 3 and the first delta 4.
  if (!state.open_message_index) {
    // The message goes behind the items already in the snapshot, and this index is the one the
    // client is told.
    const std::size_t index = state.snapshot.output.size();
    model::OutputItem item;
    item.id = responses_message_item_id(state.snapshot.id, index);
    item.type = "message";
    item.content = std::vector<json>{};
    item.extra["status"] = "in_progress";
    item.extra["role"] = "assistant";
    state.open_message_index = index;

    // Both events are fixed text around the item's id (the item written as append_output_item_json writes it),
    // as responses_sse_event would write them.
    std::string& added = out.emplace_back(begin_frame("response.output_item.added"sv, 2 * item.id.size() + 192));
    // The role, status and empty content repeat what was set on the item above, so a change to one
    // has to be made in the other.
    added += R"({"item":{"content":[],"id":)"sv;
    corvane::json::append_json_string(added, item.id);
    added += R"(,"role":"assistant","status":"in_progress","type":"message"},"output_index":)"sv;
    corvane::json::append_json_number(added, static_cast<std::uint64_t>(index));
    added += R"(,"sequence_number":)"sv;
    corvane::json::append_json_number(added, state.sequence_number++);
    added += R"(,"type":"response.output_item.added"})"sv;
    end_frame(added);

    // Adding to out can move its strings and invalidate the reference to the previous frame, which
    // is why that frame is finished first.
    std::string& part = out.emplace_back(begin_frame("response.content_part.added"sv, item.id.size() + 224));
    part += R"({"content_index":0,"item_id":)"sv;
    corvane::json::append_json_string(part, item.id);
    part += R"(,"output_index":)"sv;
    corvane::json::append_json_number(part, static_cast<std::uint64_t>(index));
    part += R"(,"part":{"annotations":[],"text":"","type":"output_text"},"sequence_number":)"sv;
    corvane::json::append_json_number(part, state.sequence_number++);
    part += R"(,"type":"response.content_part.added"})"sv;
    end_frame(part);
    // The tail needs the id, so it is built before the item is moved into the snapshot. Once it is
    // set, the delta below and those after it are written the short way.
    state.live_delta_tail = live_delta_tail(item.id, index);
    state.snapshot.output.push_back(std::move(item));
  }
  out.push_back(responses_text_delta_frame(state, text));
}

// The frames are written first and then split, so this form carries the same data and uses up the
// same sequence numbers as the frame form.
std::vector<server::SseEvent> responses_message_item_events(ResponsesEventState& state, std::string_view text) {
  std::vector<std::string> frames;
  responses_message_item_frames(state, text, frames);
  std::vector<server::SseEvent> events;
  events.reserve(frames.size());
  for (const std::string& frame : frames) events.push_back(responses_frame_event(frame));
  return events;
}

// This function and responses_text_delta_frame call each other, but on opposite tests of the tail,
// so there is at most one hop: with a tail the frame is written and split, without one the event
// is built and framed.
server::SseEvent responses_text_delta_event(ResponsesEventState& state, std::string_view text) {
  if (!state.live_delta_tail.empty()) return responses_frame_event(responses_text_delta_frame(state, text));
  // Without a tail there must still be an open message, as the index is read unchecked and has to
  // name an item of the snapshot.
  const std::size_t index = *state.open_message_index;
  return output_text_delta(state, index, state.snapshot.output[index].id, 0, text);
}

std::string responses_text_delta_frame(ResponsesEventState& state, std::string_view text) {
  using namespace std::string_view_literals;
  if (state.live_delta_tail.empty()) return event_frame_bytes(responses_text_delta_event(state, text));
  // The delta of the open message's part 0, its fixed middle written once for the whole message and its fixed
  // pieces joined: the most frequent event in one text with the fewest appends.
  std::string frame;
  frame.reserve(text.size() + text.size() / 8 + state.live_delta_tail.size() + 96 +
                server::sse_frame_room(kOutputTextDelta));
  frame += "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":"sv;
  corvane::json::append_json_string(frame, text);
  // The tail ends with the name of the sequence number, so the number has to follow at once.
  frame += state.live_delta_tail;
  corvane::json::append_json_number(frame, state.sequence_number++);
  frame += ",\"type\":\"response.output_text.delta\"}\n\n"sv;
  return frame;
}

// Puts the final message at the index where the live message was opened, because the client
// already ties its text to that index. Nothing changes when no message was opened or its index
// lies outside the snapshot.
void place_live_message(model::Response& response, const ResponsesEventState& state) {
  if (!state.open_message_index || *state.open_message_index >= state.snapshot.output.size()) return;
  const model::OutputItem& live = state.snapshot.output[*state.open_message_index];
  auto& items = response.output;
  const auto is_live = [&](const model::OutputItem& item) { return item.type == "message" && item.id == live.id; };
  auto found = std::find_if(items.begin(), items.end(), is_live);
  // When no message has the live id, the first message of the response is taken to be the live
  // one.
  if (found == items.end()) {
    found = std::find_if(items.begin(), items.end(), [](const model::OutputItem& item) { return item.type == "message"; });
  }
  // Limited to the size of the list, so an insert goes at the end at the latest.
  const std::size_t index = std::min(*state.open_message_index, items.size());
  if (found == items.end()) {
    // Only empty text went out: the message the client saw opened is still closed, with that text.
    model::OutputItem item = live;
    // The inserted message takes over the status of the whole response and counts as completed if
    // there is none.
    const auto status = response.extra.find("status");
    item.extra["status"] = status != response.extra.end() ? status->second : json("completed");
    item.content = std::vector<json>{empty_output_text_part()};
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    return;
  }
  // A rotation needs an existing element as its target, so the limit here is the last item; the
  // list is not empty, since a message was found in it.
  const auto at = items.begin() + static_cast<std::ptrdiff_t>(std::min(index, items.size() - 1));
  // The message moves while the others keep their order: with live index 0, [r, m, c] becomes [m,
  // r, c]; with live index 2, [m, a, b] becomes [a, b, m]. Rotating moves values and not
  // iterators, so the second test cannot succeed after the first.
  if (found > at) std::rotate(at, found, found + 1);
  if (found < at) std::rotate(found, found + 1, at + 1);
}

ResponsesClosingEvents::ResponsesClosingEvents(model::Response final_response)
    : response_(std::move(final_response)) {}

// The constructor chosen decides the path: with a plain closing, the events are cut from response
// text that is already written, otherwise they are built from response_.
ResponsesClosingEvents::ResponsesClosingEvents(PlainClosing plain) : plain_(std::move(plain)) {}

// Fixed text around the pieces of the written response, as the events of the built response write them: the live
// message is item 0 with one text part. Each is written as its frame.
std::optional<std::string> ResponsesClosingEvents::plain_frame(ResponsesEventState& state) {
  using namespace std::string_view_literals;
  const PlainClosing& plain = *plain_;
  const std::string_view text = plain.response_text;
  const PlainResponseSpans& at = plain.spans;
  // The end is not included, so 3 and 8 give 5 bytes. The pieces are inserted as JSON values, so
  // the text span has to include its quotes.
  const auto span = [&](std::size_t begin, std::size_t end) { return text.substr(begin, end - begin); };
  const auto numbered = [&](std::string& out) {
    out += R"(,"sequence_number":)"sv;
    corvane::json::append_json_number(out, state.sequence_number++);
  };
  const auto item_pieces = [&](std::string& out) {
    out += R"({"content_index":0,"item_id":)"sv;
    corvane::json::append_json_string(out, plain.item_id);
  };
  switch (step_) {
    // Only four steps are used here, and item_begin is the one that sends the finished text. Each
    // case sets the next step before it returns its frame: text, part, item, then the whole
    // response.
    case Step::item_begin: {
      step_ = Step::part_done;
      const std::string_view done_text = span(at.text_begin, at.text_end);
      std::string frame = begin_frame("response.output_text.done"sv, plain.item_id.size() + done_text.size() + 192);
      item_pieces(frame);
      frame += R"(,"logprobs":[],"output_index":0)"sv;
      numbered(frame);
      frame += R"(,"text":)"sv;
      frame += done_text;
      frame += R"(,"type":"response.output_text.done"})"sv;
      end_frame(frame);
      return frame;
    }
    case Step::part_done: {
      step_ = Step::item_done;
      const std::string_view part = span(at.part_begin, at.part_end);
      std::string frame = begin_frame("response.content_part.done"sv, plain.item_id.size() + part.size() + 192);
      item_pieces(frame);
      frame += R"(,"output_index":0,"part":)"sv;
      frame += part;
      numbered(frame);
      frame += R"(,"type":"response.content_part.done"})"sv;
      end_frame(frame);
      return frame;
    }
    case Step::item_done: {
      step_ = Step::finished;
      const std::string_view item = span(at.item_begin, at.item_end);
      std::string frame = begin_frame("response.output_item.done"sv, item.size() + 192);
      frame += R"({"item":)"sv;
      frame += item;
      frame += R"(,"output_index":0)"sv;
      numbered(frame);
      frame += R"(,"type":"response.output_item.done"})"sv;
      end_frame(frame);
      return frame;
    }
    case Step::finished: {
      step_ = Step::ended;
      const std::string_view type = plain.incomplete ? "response.incomplete"sv : "response.completed"sv;
      std::string frame = begin_frame(type, text.size() + 192);
      frame += R"({"response":)"sv;
      frame += text;
      numbered(frame);
      frame += R"(,"type":)"sv;
      corvane::json::append_json_string(frame, type);
      frame += '}';
      end_frame(frame);
      // The views into the text end with this call, but the frame already holds its own copy.
      // Later calls find no plain closing, go on to next and get nothing there, as the step is
      // ended.
      plain_.reset();  // the text is held no longer than its last event
      return frame;
    }
    default: return std::nullopt;
  }
}

// Shares the step with next, so calls to either continue the same sequence. A plain closing is
// handed out as written, while an event of a built response is framed here.
std::optional<std::string> ResponsesClosingEvents::next_frame(ResponsesEventState& state) {
  if (plain_) return plain_frame(state);
  std::optional<server::SseEvent> event = next(state);
  if (!event) return std::nullopt;
  return event_frame_bytes(std::move(*event));
}

// The item must have content and part_ must be inside it; part_begin checks this before the steps
// that ask.
bool ResponsesClosingEvents::part_is_text() const {
  const json& type = member_or_null((*response_.output[item_].content)[part_], "type");
  return type.is_string() && type == "output_text";
}

// Live text announced part 0 of the live message and already sent its text.
bool ResponsesClosingEvents::part_streamed() const { return live_ && part_ == 0; }

// A message goes on to its parts and a call to its arguments or input; other item types have no
// events between being added and being done.
ResponsesClosingEvents::Step ResponsesClosingEvents::after_added() const {
  const model::OutputItem& item = response_.output[item_];
  if (item.type == "message") return Step::part_begin;
  if (item.type == "function_call" || item.type == "custom_tool_call") return Step::call_delta;
  return Step::item_done;
}

std::optional<server::SseEvent> ResponsesClosingEvents::next(ResponsesEventState& state) {
  if (plain_) {
    std::optional<std::string> frame = plain_frame(state);
    if (!frame) return std::nullopt;
    return responses_frame_event(*frame);
  }
  if (step_ == Step::ended) return std::nullopt;
  // Done on the first call because the constructor has no state to read the live index from, and
  // once only, before an item is visited.
  if (!placed_) {
    place_live_message(response_, state);
    placed_ = true;
  }
  // A step with an event sets its successor and returns; a step without one only changes step_ and
  // goes round again. A message with one text part that was not streamed gives seven events: item
  // added, part added, delta, text done, part done, item done and the response. If it was streamed
  // live, only the last four remain.
  for (;;) {
    switch (step_) {
      case Step::item_begin:
        if (item_ >= response_.output.size()) {
          step_ = Step::finished;
          break;
        }
        // An empty index equals no item, so without live text each item is announced. The live
        // message skips that step, as it was announced when it was opened.
        live_ = state.open_message_index == item_;
        part_ = 0;
        step_ = live_ ? after_added() : Step::item_added;
        break;
      case Step::item_added: {
        json added = json::object();
        added["item"] = model::output_item_to_json(announced_item(response_.output[item_]));
        added["output_index"] = item_;
        step_ = after_added();
        return responses_sse_event(state, "response.output_item.added", std::move(added));
      }
      case Step::part_begin: {
        const model::OutputItem& item = response_.output[item_];
        // Also reached after each finished part, so this test ends the loop over the parts and
        // sends a message without content straight to its end.
        if (!item.content || part_ >= item.content->size()) {
          step_ = Step::item_done;
        } else if (!part_streamed()) {
          step_ = Step::part_added;
        } else {
          step_ = part_is_text() ? Step::text_done : Step::part_done;
        }
        break;
      }
      case Step::part_added: {
        const model::OutputItem& item = response_.output[item_];
        json data = content_event(item_, item.id, part_);
        data["part"] = announced_part((*item.content)[part_]);
        // Only text parts get a delta and a text done event; a refusal, for instance, goes from
        // added directly to done.
        step_ = part_is_text() ? Step::part_delta : Step::part_done;
        return responses_sse_event(state, "response.content_part.added", std::move(data));
      }
      case Step::part_delta: {
        const model::OutputItem& item = response_.output[item_];
        step_ = Step::text_done;
        // Text that was not streamed goes out whole in a single delta.
        return output_text_done_or_delta(state, item, true);
      }
      case Step::text_done: {
        const model::OutputItem& item = response_.output[item_];
        step_ = Step::part_done;
        return output_text_done_or_delta(state, item, false);
      }
      case Step::part_done: {
        const model::OutputItem& item = response_.output[item_];
        // The event needs the index of the part just finished, while part_begin has to see the
        // next one.
        const std::size_t part = part_++;
        step_ = Step::part_begin;
        return content_part_done(state, item_, item.id, part, (*item.content)[part]);
      }
      case Step::call_delta: {
        const model::OutputItem& item = response_.output[item_];
        const bool custom = item.type == "custom_tool_call";
        json delta = item_event(item_, item.id);
        // The arguments or the input are sent as one delta and repeated in full by the done event
        // that follows.
        delta["delta"] = extra_or_null(item, custom ? "input" : "arguments");
        step_ = Step::call_done;
        return responses_sse_event(
            state, custom ? "response.custom_tool_call_input.delta" : "response.function_call_arguments.delta",
            std::move(delta));
      }
      case Step::call_done: {
        const model::OutputItem& item = response_.output[item_];
        json done = item_event(item_, item.id);
        step_ = Step::item_done;
        if (item.type == "custom_tool_call") {
          done["input"] = extra_or_null(item, "input");
          return responses_sse_event(state, "response.custom_tool_call_input.done", std::move(done));
        }
        done["arguments"] = extra_or_null(item, "arguments");
        done["name"] = extra_or_null(item, "name");
        return responses_sse_event(state, "response.function_call_arguments.done", std::move(done));
      }
      case Step::item_done: {
        const std::size_t index = item_++;
        step_ = Step::item_begin;
        server::SseEvent done = output_item_done(state, index, response_.output[index]);
        // Summed over all items, the live one included, so that response_finished can size its
        // text; it therefore has to run after the last item.
        items_size_ += done.data.size();
        return done;
      }
      case Step::finished:
        step_ = Step::ended;
        return response_finished(state, response_, items_size_);
      case Step::ended: return std::nullopt;
    }
  }
}

// Reads the current part without advancing it, so the delta and the done event of a part carry the
// same text, or null if the part has none.
server::SseEvent ResponsesClosingEvents::output_text_done_or_delta(ResponsesEventState& state,
                                                                   const model::OutputItem& item, bool delta) const {
  const json& text = member_or_null((*item.content)[part_], "text");
  if (!delta) return output_text_done(state, item_, item.id, part_, text);
  json data = content_event(item_, item.id, part_);
  data["delta"] = text;
  data["logprobs"] = json::array();
  return responses_sse_event(state, kOutputTextDelta, std::move(data));
}

// Collects all closing events at once, so the repeated answer text is held in memory several
// times; calling next one by one avoids that.
std::vector<server::SseEvent> responses_stream_events(ResponsesEventState& state, model::Response final_response) {
  std::vector<server::SseEvent> events;
  ResponsesClosingEvents closing(std::move(final_response));
  while (auto event = closing.next(state)) events.push_back(std::move(*event));
  return events;
}

server::SseEvent responses_terminal_event(ResponsesEventState& state, std::string_view message,
                                          std::string_view code) {
  // The failure is recorded in the snapshot itself and stays there. The functions above do not add
  // delta text to the snapshot, so a live message appears here as it was opened, with empty
  // content.
  state.snapshot.extra["status"] = "failed";
  json error = json::object();
  error["code"] = code;
  error["message"] = message;
  state.snapshot.extra["error"] = std::move(error);
  json data = json::object();
  data["response"] = model::response_to_json(state.snapshot);
  return responses_sse_event(state, "response.failed", std::move(data));
}

}  // namespace corvane::proxy::wire::responses
