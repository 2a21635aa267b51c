#pragma once
// The translation of one upstream server-sent-event data payload into at most one canonical chunk: the payload is
// read under the stream budget, checked for an upstream error, handed to the provider parser of the stream's wire
// and provider, its tool deltas assembled into whole calls, its choices, identity, derived metadata, reasoning and
// usage accounted in the StreamState, and the chunk written compactly. "[DONE]" ends the stream (finish_stream).
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/chunk_value_stream.hpp"
#include "dispatch/translate/chat_event.hpp"
#include "dispatch/translate/message_event.hpp"
#include "streaming/stream_state.hpp"
#include "streaming/translate.hpp"

namespace corvane::dispatch::translate {

// Called once per payload, in order. Any error ends the stream and resets its state; after the end every payload
// fails with the Stream error "stream already ended".
streaming::TranslationStep translate_stream_event(streaming::StreamState& state, std::string_view payload);

// The same for a payload already read: `event` is what the payload (neither blank nor "[DONE]") reads as, trimmed
// to `payload_bytes`, under the stream budget. The step is the one the payload's text gives.
streaming::TranslationStep translate_stream_event_read(streaming::StreamState& state, nlohmann::json event,
                                                       std::size_t payload_bytes);

// The same for a payload recognised as a plain text delta (plain_delta_chunk) or an opening (opening_chunk): the
// state changed as the general translation changes it for that payload, whose chunk goes on as `chunk`. An error (a retained-state charge) ends
// the stream and resets the state.
std::expected<void, gateway::GatewayError> translate_plain_delta(streaming::StreamState& state,
                                                                 const TextDeltaChunk& chunk);

// The same for a payload recognised as a Messages stream's message_start or message_delta (message_event): the
// step and the state the payload's text gives.
streaming::TranslationStep translate_message_event(streaming::StreamState& state, const MessageEvent& event);

// The same for a payload recognised as a Chat Completions stream's finish or usage chunk (chat_event): the step and
// the state the payload's text gives.
streaming::TranslationStep translate_chat_event(streaming::StreamState& state, ChatEvent event);

}  // namespace corvane::dispatch::translate
