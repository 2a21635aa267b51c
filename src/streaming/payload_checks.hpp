#pragma once
// Small shared checks on what upstreams send, so that the same upstream condition gives the same error wherever
// it is met: the complexity guard on stream payloads, the errors for bodies that cannot be read within limits,
// the error-object check of a chat answer, and in-place text appending on a JSON value.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"

namespace corvane::streaming {

// Fails only when the payload exceeds the stream budget (depth 128, 16384 nodes, 16 MiB): "upstream JSON exceeds
// complexity limit". A payload that is not JSON passes; the caller parses it and reports its own syntax error.
std::expected<void, gateway::GatewayError> parse_upstream_json(std::string_view payload);

// A payload already trimmed, read under the stream budget: over it (the reader's own nesting refusal included) is
// the Stream error "upstream JSON exceeds complexity limit", any other failure the Json error.
std::expected<nlohmann::json, gateway::GatewayError> read_upstream_json(std::string_view payload);

enum class UpstreamBodyFailure : std::uint8_t { ReadFailed, TooLarge, TimedOut, TooComplex };

// How the upstream client reports the attempt.
enum class AttemptFailureClass : std::uint8_t { Transport = 0, LimitExceeded = 1, TimedOut = 2 };

// ReadFailed carries `transport_error` as an Http error; TooLarge and TooComplex are 502s, TimedOut a 504.
std::pair<AttemptFailureClass, gateway::GatewayError> upstream_body_error(UpstreamBodyFailure kind,
                                                                          gateway::TransportError transport_error = {});

gateway::GatewayError status_error(std::uint16_t status, std::string_view text);

// The answer unchanged but for its normalised usage, or the error it carries. A non-object is a 502 "invalid
// upstream response shape". A non-null "error" gives its "message" (else "unknown error") with its integer
// "code" as status when that is an HTTP error status (400-599), 502 for any other integer code, 400 without one.
std::expected<nlohmann::json, gateway::GatewayError> chat_response_or_error(nlohmann::json answer);
// The same for a whole chat answer, whose usage is only what it carries (usage::normalize_answer_usage): one that
// carries none is given none.
std::expected<nlohmann::json, gateway::GatewayError> chat_answer_or_error(nlohmann::json answer);

// The ProviderError of an upstream body's non-null "error" member, by the rule above.
gateway::GatewayError upstream_error_from_member(const nlohmann::json& error);

// The chat finish reason of a Gemini candidate's `finishReason`: "stop", "length", or "content_filter" for the
// safety filter and the other filters (recitation, prohibited content, blocklist, personal data, image safety);
// nothing for a reason no answer can end with. Whole answers and streams end the same way by it.
std::optional<std::string_view> gemini_candidate_finish(std::string_view finish_reason);

// Appends to a text value; any other value becomes the text.
void json_string_append(nlohmann::json& value, std::string_view text);

}  // namespace corvane::streaming
