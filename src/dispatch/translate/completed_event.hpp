#pragma once
// The event a Responses stream ends its answer with ("response.completed"), read in one pass over its text in its
// plain shape into the part of its value that the stream's stages read: the answer's identity, status and usage.
// Its output (the whole answer again) is checked but not built when it holds only messages of plain text, of
// which no stage reads anything. Anything else is left to the general translation.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "streaming/stream_state.hpp"

namespace corvane::dispatch::translate {

// {"type":"response.completed","sequence_number":N,"response":R}, R with an id (a non-empty text), a creation time
// (a count), a status (a text) and a usage (an object of counts and of objects of counts), an output of messages
// whose content parts are output texts, an error that is null and only members of the plain answer besides, none
// repeated. The value: {"type":"response.completed","response":{"id","created_at","status","usage"}}.
std::optional<nlohmann::json> scan_completed_event(std::string_view payload);

// The payload (trimmed, neither blank nor "[DONE]") as such an event's value when the stream's translation reads
// it: a Responses stream whose row is a built-in one, still going. The value then stands for the payload's whole
// value with both retained_stream_observe_read and translate_stream_event_read.
std::optional<nlohmann::json> completed_event(const streaming::StreamState& state, std::string_view payload);

}  // namespace corvane::dispatch::translate
