/*
 * Names a stream event and writes it as JSON by visiting the variant: Kind yields the name, Writer
 * appends the object. Neither visitor has a catch-all overload, so a new alternative in
 * StreamEvent does not compile until both handle it. The kind strings are repeated in Writer, and
 * "content" once more in the length count, so a renamed kind must change in all these places.
 */
#include "model/stream_event.hpp"

#include <new>
#include <stdexcept>

#include "json/write.hpp"

namespace corvane::model {
namespace {

using json::JsonObjectWriter;

struct Kind {
  std::string_view operator()(const ContentEvent&) const { return "content"; }
  std::string_view operator()(const ReasoningEvent&) const { return "reasoning"; }
  std::string_view operator()(const ToolCallEvent&) const { return "tool_call"; }
  std::string_view operator()(const UsageEvent&) const { return "usage"; }
  std::string_view operator()(const DoneEvent&) const { return "done"; }
  std::string_view operator()(const ErrorEvent&) const { return "error"; }
};

struct Writer {
  std::string& out;

  void operator()(const ContentEvent& e) const {
    JsonObjectWriter w(out);
    w.string("type", "content");
    w.string("text", e.text);
    w.finish();
  }
  void operator()(const ReasoningEvent& e) const {
    JsonObjectWriter w(out);
    w.string("type", "reasoning");
    w.string("text", e.text);
    // key() hands back the string to append to, and the array is then built by hand, with its own
    // commas: two blocks give [A,B], none gives [].
    std::string& blocks = w.key("blocks");
    blocks += '[';
    for (std::size_t i = 0; i < e.blocks.size(); ++i) {
      if (i != 0) blocks += ',';
      json::append_json(blocks, e.blocks[i]);
    }
    blocks += ']';
    w.finish();
  }
  void operator()(const ToolCallEvent& e) const {
    JsonObjectWriter w(out);
    w.string("type", "tool_call");
    w.string("id", e.id);
    w.string("name", e.name);
    w.string("arguments", e.arguments);
    if (e.thought_signature) w.value("thought_signature", *e.thought_signature);
    if (e.wire_ids) w.value("wire_ids", *e.wire_ids);
    w.finish();
  }
  void operator()(const UsageEvent& e) const { write_usage_json(e.usage, out, "type", "usage"); }
  // Optional members and false flags are left out, so a reader must take a missing flag as false;
  // an event with nothing set is just {"type":"done"}.
  void operator()(const DoneEvent& e) const {
    JsonObjectWriter w(out);
    w.string("type", "done");
    if (e.responses_output) w.value("responses_output", *e.responses_output);
    if (e.finish_reason) w.string("finish_reason", *e.finish_reason);
    if (e.stop_sequence) w.string("stop_sequence", *e.stop_sequence);
    if (e.pause_turn) w.boolean("pause_turn", true);
    if (e.context_window_exceeded) w.boolean("context_window_exceeded", true);
    if (e.served_model) w.string("x-corvane-served-model", *e.served_model);
    w.finish();
  }
  void operator()(const ErrorEvent& e) const {
    JsonObjectWriter w(out);
    w.string("type", "error");
    w.string("message", e.message);
    w.finish();
  }
};

}  // namespace

std::string_view stream_event_kind(const StreamEvent& event) { return std::visit(Kind{}, event); }

// Must agree with Writer's ContentEvent form. For the text hi, the head is 25 bytes, the quoted
// string 4 and the closing brace 1, which makes 30.
std::size_t content_event_json_length(const ContentEvent& event) {
  // {"type":"content","text":T}
  constexpr std::string_view kHead = R"({"type":"content","text":)";
  return kHead.size() + json::json_string_text_length(event.text) + 1;
}

// `mark` remembers where the event starts, so a failed write leaves earlier text in `out` as it
// was: if it held 100 bytes and growth fails at 140, it goes back to 100. Both empty handlers fall
// through to the resize, which only shrinks and so needs no memory.
bool write_stream_event_json(const StreamEvent& event, std::string& out) {
  const std::size_t mark = out.size();
  try {
    std::visit(Writer{out}, event);
    return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  out.resize(mark);
  return false;
}

}  // namespace corvane::model
