#pragma once
// One event of the native chat stream. Each is sent as one server-sent event whose event name is the kind and
// whose data is the event written by write_stream_event_json: `type` first, then the kind's members.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/usage.hpp"

namespace corvane::model {

struct ContentEvent {
  std::string text;
  bool operator==(const ContentEvent&) const = default;
};

struct ReasoningEvent {
  std::string text;
  std::vector<nlohmann::json> blocks;  // written even when empty
  bool operator==(const ReasoningEvent&) const = default;
};

struct ToolCallEvent {
  std::string id;
  std::string name;
  std::string arguments;  // the call's arguments as JSON text
  std::optional<nlohmann::json> thought_signature;
  std::optional<nlohmann::json> wire_ids;
  bool operator==(const ToolCallEvent&) const = default;
};

struct UsageEvent {
  Usage usage;  // written flat, after `type`
  bool operator==(const UsageEvent&) const = default;
};

struct DoneEvent {
  std::optional<nlohmann::json> responses_output;
  std::optional<std::string> finish_reason;
  std::optional<std::string> served_model;  // JSON member "x-corvane-served-model"
  std::optional<std::string> stop_sequence;  // the sequence the answer stopped on, when it did
  bool pause_turn = false;                    // the turn paused and may be continued
  bool context_window_exceeded = false;       // cut off because the context window filled
  bool operator==(const DoneEvent&) const = default;
};

struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};

using StreamEvent = std::variant<ContentEvent, ReasoningEvent, ToolCallEvent, UsageEvent, DoneEvent, ErrorEvent>;

// "content", "reasoning", "tool_call", "usage", "done" or "error": the `type` member and the SSE event name.
std::string_view stream_event_kind(const StreamEvent& event);

// Appends the event as one compact object; false only when the text could not grow.
bool write_stream_event_json(const StreamEvent& event, std::string& out);
// Bytes that writing gives for a content event, counted without writing it.
std::size_t content_event_json_length(const ContentEvent& event);

}  // namespace corvane::model
