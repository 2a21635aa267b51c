#pragma once
// The small event a streamed Responses answer starts with inside the gateway: the identity (id, creation time and
// model) of the upstream answer, so that the Responses encoder can name its response after it.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/chunk_value_stream.hpp"
#include "proxy/server/sse_event.hpp"

namespace corvane::proxy::wire::responses {

inline constexpr std::string_view kResponseIdentityEvent = "response_identity";

// Nothing when `chunk` (the data of one canonical chunk) is no JSON; otherwise the event "response_identity" with
// {"created","id","model","type":"response_identity"}, each of the first three copied from the chunk (null when
// absent).
std::optional<server::SseEvent> response_identity_event(std::string_view chunk);
// response_identity_event for the chunk given as its value, without writing its text and reading it back: the
// event its compact text would give.
std::optional<server::SseEvent> value_identity_event(const nlohmann::json& chunk);

// response_identity_event for a chunk held as a typed text delta, without making the chunk's value: the event that
// value (dispatch::text_delta_chunk_value) gives. An event's text is read in one pass for its three members when
// they are scalars, else whole.
std::optional<server::SseEvent> delta_identity_event(const dispatch::TextDeltaChunk& delta);

// True exactly for the string "response_identity".
bool is_response_identity(const nlohmann::json& value);

}  // namespace corvane::proxy::wire::responses
