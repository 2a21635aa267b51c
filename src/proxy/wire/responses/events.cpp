#include "proxy/wire/responses/events.hpp"

#include <string>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using corvane::json::member_or_null;

using nlohmann::json;

constexpr std::string_view kOutputTextDelta = "response.output_text.delta";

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
  return element;
}

const json& extra_or_null(const model::OutputItem& item, const std::string& name) {
  static const json kNull;
  const auto it = item.extra.find(name);
  return it == item.extra.end() ? kNull : it->second;
}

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

// The delta event written directly: it is the one event of every live text piece.
server::SseEvent output_text_delta(ResponsesEventState& state, std::size_t output_index, std::string_view item_id,
                                   std::size_t content_index, std::string_view delta) {
  server::SseEvent event{std::string(kOutputTextDelta), {}};
  std::string& out = event.data;
  out.reserve(delta.size() + item_id.size() + 140);
  corvane::json::JsonObjectWriter w(out);
  w.number("content_index", static_cast<std::uint64_t>(content_index));
  w.string("delta", delta);
  w.string("item_id", item_id);
  w.raw("logprobs", "[]");
  w.number("output_index", static_cast<std::uint64_t>(output_index));
  w.number("sequence_number", state.sequence_number++);
  w.string("type", kOutputTextDelta);
  w.finish();
  return event;
}

// The item as announced before its content: in progress, with no text, arguments or input yet.
model::OutputItem announced_item(const model::OutputItem& item) {
  model::OutputItem copy = item;
  copy.extra["status"] = "in_progress";
  if (item.type == "function_call") copy.extra["arguments"] = "";
  if (item.type == "custom_tool_call") copy.extra["input"] = "";
  if (item.type == "message") copy.content = std::vector<json>{};
  return copy;
}

void message_content_events(ResponsesEventState& state, const model::OutputItem& item, std::size_t output_index,
                            bool live, std::vector<server::SseEvent>& events) {
  if (!item.content) return;
  for (std::size_t ci = 0; ci < item.content->size(); ++ci) {
    const json& element = (*item.content)[ci];
    // Live text announced part 0 and already sent its text.
    const bool streamed = live && ci == 0;
    if (!streamed) {
      json data = content_event(output_index, item.id, ci);
      data["part"] = announced_part(element);
      events.push_back(responses_sse_event(state, "response.content_part.added", std::move(data)));
    }
    const json& type = member_or_null(element, "type");
    if (type.is_string() && type == "output_text") {
      const json& text = member_or_null(element, "text");
      if (!streamed) {
        json data = content_event(output_index, item.id, ci);
        data["delta"] = text;
        data["logprobs"] = json::array();
        events.push_back(responses_sse_event(state, kOutputTextDelta, std::move(data)));
      }
      json data = content_event(output_index, item.id, ci);
      data["logprobs"] = json::array();
      data["text"] = text;
      events.push_back(responses_sse_event(state, "response.output_text.done", std::move(data)));
    }
    json data = content_event(output_index, item.id, ci);
    data["part"] = element;
    events.push_back(responses_sse_event(state, "response.content_part.done", std::move(data)));
  }
}

}  // namespace

std::string responses_message_item_id(std::string_view response_id, std::size_t output_index) {
  while (response_id.starts_with("resp_")) response_id.remove_prefix(5);
  std::string id = "msg_";
  id += response_id;
  id += '_';
  id += std::to_string(output_index);
  return id;
}

ResponsesEventState responses_in_progress_snapshot(model::Response response) {
  ResponsesEventState state;
  state.snapshot = std::move(response);
  state.snapshot.extra["status"] = "in_progress";
  state.snapshot.extra["usage"] = nullptr;
  return state;
}

server::SseEvent responses_sse_event(ResponsesEventState& state, std::string_view type, json data) {
  data["type"] = type;
  data["sequence_number"] = state.sequence_number++;
  return server::SseEvent{std::string(type), corvane::json::to_json_string(data)};
}

std::vector<server::SseEvent> responses_message_item_events(ResponsesEventState& state, std::string_view text) {
  std::vector<server::SseEvent> events;
  if (!state.open_message_index) {
    const std::size_t index = state.snapshot.output.size();
    model::OutputItem item;
    item.id = responses_message_item_id(state.snapshot.id, index);
    item.type = "message";
    item.content = std::vector<json>{};
    item.extra["status"] = "in_progress";
    item.extra["role"] = "assistant";
    state.snapshot.output.push_back(item);
    state.open_message_index = index;

    events.reserve(3);
    json added = json::object();
    added["item"] = model::output_item_to_json(item);
    added["output_index"] = index;
    events.push_back(responses_sse_event(state, "response.output_item.added", std::move(added)));
    json part = content_event(index, item.id, 0);
    part["part"] = empty_output_text_part();
    events.push_back(responses_sse_event(state, "response.content_part.added", std::move(part)));
  }
  const std::size_t index = *state.open_message_index;
  events.push_back(output_text_delta(state, index, state.snapshot.output[index].id, 0, text));
  return events;
}

std::vector<server::SseEvent> responses_stream_events(ResponsesEventState& state, model::Response final_response) {
  std::vector<server::SseEvent> events;
  for (std::size_t i = 0; i < final_response.output.size(); ++i) {
    const model::OutputItem& item = final_response.output[i];
    const bool live = state.open_message_index == i;
    if (!live) {
      json added = json::object();
      added["item"] = model::output_item_to_json(announced_item(item));
      added["output_index"] = i;
      events.push_back(responses_sse_event(state, "response.output_item.added", std::move(added)));
    }
    if (item.type == "message") {
      message_content_events(state, item, i, live, events);
    } else if (item.type == "function_call") {
      json delta = item_event(i, item.id);
      delta["delta"] = extra_or_null(item, "arguments");
      events.push_back(responses_sse_event(state, "response.function_call_arguments.delta", std::move(delta)));
      json done = item_event(i, item.id);
      done["arguments"] = extra_or_null(item, "arguments");
      done["name"] = extra_or_null(item, "name");
      events.push_back(responses_sse_event(state, "response.function_call_arguments.done", std::move(done)));
    } else if (item.type == "custom_tool_call") {
      json delta = item_event(i, item.id);
      delta["delta"] = extra_or_null(item, "input");
      events.push_back(responses_sse_event(state, "response.custom_tool_call_input.delta", std::move(delta)));
      json done = item_event(i, item.id);
      done["input"] = extra_or_null(item, "input");
      events.push_back(responses_sse_event(state, "response.custom_tool_call_input.done", std::move(done)));
    }
    json finished = json::object();
    finished["item"] = model::output_item_to_json(item);
    finished["output_index"] = i;
    events.push_back(responses_sse_event(state, "response.output_item.done", std::move(finished)));
  }
  const auto status = final_response.extra.find("status");
  const bool incomplete =
      status != final_response.extra.end() && status->second.is_string() && status->second == "incomplete";
  json end = json::object();
  end["response"] = model::response_to_json(final_response);
  events.push_back(
      responses_sse_event(state, incomplete ? "response.incomplete" : "response.completed", std::move(end)));
  return events;
}

server::SseEvent responses_terminal_event(ResponsesEventState& state, std::string_view message) {
  state.snapshot.extra["status"] = "failed";
  json error = json::object();
  error["code"] = "server_error";
  error["message"] = message;
  state.snapshot.extra["error"] = std::move(error);
  json data = json::object();
  data["response"] = model::response_to_json(state.snapshot);
  return responses_sse_event(state, "response.failed", std::move(data));
}

}  // namespace corvane::proxy::wire::responses
