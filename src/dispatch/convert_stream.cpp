// One canonical stream chunk as native stream events. Stateless: canonical chunks already carry whole tool calls,
// reasoning blocks and usage.
#include <string>
#include <utility>

#include "dispatch/convert.hpp"
#include "json/bounded.hpp"
#include "json/dispose.hpp"
#include "reasoning/reasoning_text.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch {
namespace {

using nlohmann::json;

json* find(json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// The first choice that is not for another index: "index" absent, not a count, or 0.
json* selected_choice(json& chunk) {
  json* choices = find(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return nullptr;
  for (json& choice : *choices) {
    const json* index = find(choice, "index");
    if (index == nullptr) return &choice;
    const auto count = usage::usage_count(*index);
    if (!count || *count == 0) return &choice;
  }
  return nullptr;
}

// The member's text, moved out of the parsed chunk; nothing unless it is a non-empty text.
std::optional<std::string> take_text(json* value, bool allow_empty = false) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto& text = value->get_ref<std::string&>();
  if (text.empty() && !allow_empty) return std::nullopt;
  return std::move(text);
}

void append_tool_calls(json& calls, std::vector<model::StreamEvent>& out) {
  if (!calls.is_array()) return;
  for (json& call : calls) {
    json* id = find(call, "id");
    json* function = find(call, "function");
    json* name = function != nullptr ? find(*function, "name") : nullptr;
    if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) continue;
    model::ToolCallEvent event;
    event.id = std::move(id->get_ref<std::string&>());
    event.name = std::move(name->get_ref<std::string&>());
    if (auto arguments = take_text(find(*function, "arguments"), true)) event.arguments = std::move(*arguments);
    if (json* signature = find(call, "thought_signature")) event.thought_signature = std::move(*signature);
    if (json* wire_ids = find(call, "wire_ids")) event.wire_ids = std::move(*wire_ids);
    out.emplace_back(std::move(event));
  }
}

}  // namespace

std::vector<model::StreamEvent> stream_events_from_chunk(std::string_view data) {
  auto parsed = corvane::json::json_from_str_bounded(data, corvane::json::STREAM_JSON_BUDGET);
  if (!parsed) {
    std::vector<model::StreamEvent> out;
    // Nesting past the reader's own allowance is the same complexity failure as the budget's.
    if (parsed.error().exceeds_complexity_limit())
      out.emplace_back(model::ErrorEvent{"stream JSON exceeds complexity limit"});
    return out;
  }
  return stream_events_from_chunk_value(std::move(*parsed));
}

bool text_delta_gives_content(const TextDeltaChunk& chunk) {
  // selected_choice takes a choice with index 0; the chunk has no other choice, nor anything else to give. An
  // opening gives nothing at all.
  return chunk.choice == 0 && !chunk.text.empty() && chunk.kind != TextDeltaChunk::Basis::opening;
}

void append_text_delta_events(TextDeltaChunk&& chunk, std::vector<model::StreamEvent>& out) {
  if (text_delta_gives_content(chunk)) out.emplace_back(model::ContentEvent{std::move(chunk.text)});
}

namespace {

std::vector<model::StreamEvent> events_of(json& chunk) {
  std::vector<model::StreamEvent> out;

  if (json* type = find(chunk, "type"); type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "error") {
    auto message = take_text(find(chunk, "message"), true);
    out.emplace_back(model::ErrorEvent{message ? std::move(*message) : std::string("upstream stream failed")});
    return out;
  }

  json* choice = selected_choice(chunk);
  json* delta = choice != nullptr ? find(*choice, "delta") : nullptr;
  if (delta != nullptr) {
    if (json* blocks = find(*delta, "reasoning"); blocks != nullptr && blocks->is_array() && !blocks->empty()) {
      model::ReasoningEvent event;
      event.text = reasoning::reasoning_text(*delta);
      auto& elements = blocks->get_ref<json::array_t&>();
      event.blocks.assign(std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end()));
      out.emplace_back(std::move(event));
    }
    if (auto text = take_text(find(*delta, "content"))) out.emplace_back(model::ContentEvent{std::move(*text)});
    // A refusal reaches native stream clients as ordinary content.
    if (auto text = take_text(find(*delta, "refusal"))) out.emplace_back(model::ContentEvent{std::move(*text)});
    if (json* calls = find(*delta, "tool_calls")) append_tool_calls(*calls, out);
  }

  if (const json* usage = find(chunk, "usage"); usage != nullptr && usage->is_object())
    out.emplace_back(model::UsageEvent{chat_usage_from_json(*usage)});

  if (choice != nullptr) {
    if (auto finish = take_text(find(*choice, "finish_reason"), true)) {
      model::DoneEvent done;
      done.finish_reason = std::move(*finish);
      done.stop_sequence = take_text(find(*choice, "stop_sequence"), true);
      const json* paused = find(*choice, "pause_turn");
      done.pause_turn = paused != nullptr && *paused == true;
      const json* context_full = find(*choice, "context_window_exceeded");
      done.context_window_exceeded = context_full != nullptr && *context_full == true;
      if (json* output = delta != nullptr ? find(*delta, "responses_output") : nullptr) done.responses_output = std::move(*output);
      done.served_model = take_text(find(chunk, "x-corvane-served-model"), true);
      out.emplace_back(std::move(done));
    }
  }
  return out;
}

}  // namespace

std::vector<model::StreamEvent> stream_events_from_chunk_value(json chunk) {
  std::vector<model::StreamEvent> out = events_of(chunk);
  // What is left of the chunk (its envelope above all) is freed bottom-up: cheaper than the destructor's walk.
  corvane::json::dispose(chunk);
  return out;
}

}  // namespace corvane::dispatch
