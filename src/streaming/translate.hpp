#pragma once
// The end of one translated upstream stream and the refusal text of a finished Responses answer. The per-event
// translation needs the provider parsers, so it lives above the providers (dispatch/translate); both ends share
// the StreamState and its rules: every failure ends the stream and leaves it retaining nothing.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "streaming/stream_state.hpp"

namespace corvane::streaming {

// One translation step: an error, nothing, or one canonical chunk text.
using TranslationStep = std::expected<std::optional<std::string>, gateway::GatewayError>;

// Ends the stream: nothing when it had already ended. Tool parts of a choice that never completed are the 502
// "invalid upstream tool call: stream ended before all tool choices completed"; no finish reason at all, or a
// choice still open, is the Stream error "stream ended before a terminal response". Otherwise the closing chunk of
// the held-back finish reasons and usage, if any, which `keep_chunk_value` keeps as the state's chunk value as the
// translation keeps a step's (its text left unwritten with `defer_chunk_text`). The state is reset in every case.
TranslationStep finish_stream(StreamState& state);

// The refusal texts of the "message" items of a Responses answer's output, concatenated in order; empty for a
// value that is not an array.
std::string collect_refusal_text(const nlohmann::json& items);

}  // namespace corvane::streaming
