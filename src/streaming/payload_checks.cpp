/*
 * Turns upstream payloads, body failures and error objects into either usable JSON or a
 * GatewayError. Both parsing functions use the same bounded reader and budget, and single out the
 * complexity case before other failures. For chat answers, answer_error() runs first, and only a
 * body it finds no error in has its usage normalised. No state is kept between calls.
 */
#include "streaming/payload_checks.hpp"

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "usage/usage.hpp"

namespace corvane::streaming {

using gateway::gateway_error_from_http;
using gateway::GatewayError;
using gateway::TransportError;

// The parsed value is dropped, so a caller that needs it has to parse again; read_upstream_json()
// keeps it.
std::expected<void, GatewayError> parse_upstream_json(std::string_view payload) {
  const auto parsed = json::json_from_str_bounded(payload, json::STREAM_JSON_BUDGET);
  // The reader's own nesting allowance can stop a deep document before the budget's depth does; that is the
  // same condition and must not pass as a syntax error.
  if (!parsed && parsed.error().exceeds_complexity_limit()) {
    return std::unexpected(GatewayError::stream("upstream JSON exceeds complexity limit"));
  }
  return {};
}

std::expected<nlohmann::json, GatewayError> read_upstream_json(std::string_view payload) {
  auto parsed = json::json_from_str_bounded(payload, json::STREAM_JSON_BUDGET);
  if (parsed) return std::move(*parsed);
  if (parsed.error().exceeds_complexity_limit()) {
    return std::unexpected(GatewayError::stream("upstream JSON exceeds complexity limit"));
  }
  return std::unexpected(GatewayError::json_error(std::move(*parsed.error().error)));
}

std::pair<AttemptFailureClass, GatewayError> upstream_body_error(UpstreamBodyFailure kind,
                                                                 TransportError transport_error) {
  // `transport_error` is used for ReadFailed alone; the other kinds have fixed texts and ignore
  // it.
  switch (kind) {
    case UpstreamBodyFailure::ReadFailed:
      return {AttemptFailureClass::Transport, gateway_error_from_http(std::move(transport_error))};
    case UpstreamBodyFailure::TooLarge:
      return {AttemptFailureClass::LimitExceeded,
              GatewayError::provider_error(502, "upstream response body exceeds size limit")};
    case UpstreamBodyFailure::TimedOut:
      return {AttemptFailureClass::TimedOut, GatewayError::provider_error(504, "upstream response body timed out")};
    // Shares the return after the switch, so every path through the function gives a result.
    case UpstreamBodyFailure::TooComplex:
      break;
  }
  return {AttemptFailureClass::LimitExceeded,
          GatewayError::provider_error(502, "upstream JSON exceeds complexity limit")};
}

GatewayError status_error(std::uint16_t status, std::string_view text) {
  return GatewayError::provider_error(status, std::string(text));
}

GatewayError upstream_error_from_member(const nlohmann::json& error) {
  // These defaults stand when the error is not an object: "error": "overloaded" gives status 400
  // and "unknown error".
  std::string message = "unknown error";
  std::uint16_t status = 400;
  if (error.is_object()) {
    if (const auto m = error.find("message"); m != error.end() && m->is_string()) {
      message = m->get<std::string>();
    }
    const auto code_member = error.find("code");
    // A code that yields no count keeps the 400. Otherwise 429 stays 429, while 200 becomes 502.
    // The range is tested on the wide value before the cast, because 65965 cut to 16 bits would
    // read as 429.
    if (const auto code = code_member != error.end() ? usage::usage_count(*code_member) : std::nullopt) {
      // A status taken from an upstream body is only trusted as an error status.
      status = *code >= 400 && *code <= 599 ? static_cast<std::uint16_t>(*code) : 502;
    }
  }
  return GatewayError::provider_error(status, std::move(message));
}

namespace {

// What an answer body that is no object, or that carries an error, fails with.
std::optional<GatewayError> answer_error(const nlohmann::json& answer) {
  if (!answer.is_object()) return GatewayError::provider_error(502, "invalid upstream response shape");
  // An "error" that is present but null counts as no error, so such an answer goes through.
  if (const nlohmann::json* error = corvane::json::object_member(answer, "error"); error != nullptr && !error->is_null()) {
    return upstream_error_from_member(*error);
  }
  return std::nullopt;
}

}  // namespace

std::expected<nlohmann::json, GatewayError> chat_response_or_error(nlohmann::json answer) {
  // Leaves before the usage step, so an error body is never normalised.
  if (auto error = answer_error(answer)) return std::unexpected(std::move(*error));
  usage::normalize_response_usage(answer);
  return answer;
}

std::expected<nlohmann::json, GatewayError> chat_answer_or_error(nlohmann::json answer) {
  if (auto error = answer_error(answer)) return std::unexpected(std::move(*error));
  usage::normalize_answer_usage(answer);
  return answer;
}

// The match is exact and case-sensitive: "stop" gives nothing. The views returned point to string
// literals, so they stay valid after the argument is gone.
std::optional<std::string_view> gemini_candidate_finish(std::string_view finish_reason) {
  if (finish_reason == "STOP") return "stop";
  if (finish_reason == "MAX_TOKENS") return "length";
  if (finish_reason == "SAFETY" || finish_reason == "RECITATION" || finish_reason == "PROHIBITED_CONTENT" ||
      finish_reason == "BLOCKLIST" || finish_reason == "SPII" || finish_reason == "IMAGE_SAFETY") {
    return "content_filter";
  }
  return std::nullopt;
}

void json_string_append(nlohmann::json& value, std::string_view text) {
  if (value.is_string()) {
    // Extends the stored string through a reference, without copying it out and back. Starting
    // from null, appending "ab" and then "c" gives "abc".
    value.get_ref<std::string&>().append(text);
  } else {
    value = std::string(text);
  }
}

}  // namespace corvane::streaming
