#include "streaming/payload_checks.hpp"

#include <array>

#include "json/bounded.hpp"

namespace corvane::streaming {

using gateway::gateway_error_from_http;
using gateway::GatewayError;
using gateway::TransportError;

namespace {

// A count: a non-negative integer, never a float or a text.
std::optional<std::uint64_t> count_at(const nlohmann::json& source, const nlohmann::json::json_pointer& ptr) {
  if (!source.is_object() || !source.contains(ptr)) return std::nullopt;
  const nlohmann::json& v = source.at(ptr);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Cache-read pointer, the input total it pairs with, and whether that total already includes the cached tokens.
struct CacheReadRow {
  const char* cache_read;
  const char* input;
  bool input_includes_cached;
};
constexpr std::array<CacheReadRow, 6> kCacheReadRows{{
    {"/cache_read_tokens", "/prompt_tokens", true},
    {"/cache_read_input_tokens", "/input_tokens", false},
    {"/input_tokens_details/cached_tokens", "/input_tokens", true},
    {"/prompt_tokens_details/cached_tokens", "/prompt_tokens", true},
    {"/cachedContentTokenCount", "/promptTokenCount", true},
    {"/prompt_cache_hit_tokens", "/prompt_tokens", true},
}};
constexpr std::array<const char*, 3> kCacheWritePointers{
    "/cache_write_tokens", "/cache_creation_input_tokens", "/prompt_tokens_details/cache_write_tokens"};
constexpr std::array<const char*, 3> kInputPointers{"/input_tokens", "/prompt_tokens", "/promptTokenCount"};

template <std::size_t N>
std::uint64_t first_count(const nlohmann::json& source, const std::array<const char*, N>& pointers) {
  for (const char* p : pointers) {
    if (auto c = count_at(source, nlohmann::json::json_pointer(p))) return *c;
  }
  return 0;
}

// Every answer carries the three cache members, zero when the provider reported none. The usage accounting
// owns this rule; the answer check needs it before that code exists on its own.
void normalize_response_usage(nlohmann::json& answer) {
  if (answer.is_null()) answer = nlohmann::json::object();
  const nlohmann::json source = answer.contains("usage") ? answer["usage"] : nlohmann::json::object();
  nlohmann::json& target = answer["usage"];
  if (!target.is_object()) target = nlohmann::json::object();
  std::uint64_t cache_read = 0;
  std::optional<std::uint64_t> uncached;
  for (const CacheReadRow& row : kCacheReadRows) {
    if (auto c = count_at(source, nlohmann::json::json_pointer(row.cache_read))) {
      cache_read = *c;
      const std::uint64_t input = count_at(source, nlohmann::json::json_pointer(row.input)).value_or(0);
      uncached = row.input_includes_cached ? (input > cache_read ? input - cache_read : 0) : input;
      break;
    }
  }
  target["cache_read_tokens"] = cache_read;
  target["cache_write_tokens"] = first_count(source, kCacheWritePointers);
  target["uncached_input_tokens"] = uncached ? *uncached : first_count(source, kInputPointers);
}

}  // namespace

std::expected<void, GatewayError> parse_upstream_json(std::string_view payload) {
  const auto parsed = json::json_from_str_bounded(payload, json::STREAM_JSON_BUDGET);
  // The reader's own nesting allowance can stop a deep document before the budget's depth does; that is the
  // same condition and must not pass as a syntax error.
  if (!parsed && (parsed.error().too_complex() || parsed.error().error->message == "recursion limit exceeded")) {
    return std::unexpected(GatewayError::stream("upstream JSON exceeds complexity limit"));
  }
  return {};
}

std::pair<AttemptFailureClass, GatewayError> upstream_body_error(UpstreamBodyFailure kind,
                                                                 TransportError transport_error) {
  switch (kind) {
    case UpstreamBodyFailure::ReadFailed:
      return {AttemptFailureClass::Transport, gateway_error_from_http(std::move(transport_error))};
    case UpstreamBodyFailure::TooLarge:
      return {AttemptFailureClass::LimitExceeded,
              GatewayError::provider_error(502, "upstream response body exceeds size limit")};
    case UpstreamBodyFailure::TimedOut:
      return {AttemptFailureClass::TimedOut, GatewayError::provider_error(504, "upstream response body timed out")};
    case UpstreamBodyFailure::TooComplex:
      break;
  }
  return {AttemptFailureClass::LimitExceeded,
          GatewayError::provider_error(502, "upstream JSON exceeds complexity limit")};
}

GatewayError status_error(std::uint16_t status, std::string_view text) {
  return GatewayError::provider_error(status, std::string(text));
}

std::expected<nlohmann::json, GatewayError> chat_response_or_error(nlohmann::json answer) {
  if (!answer.is_object()) return std::unexpected(GatewayError::provider_error(502, "invalid upstream response shape"));
  if (const auto error = answer.find("error"); error != answer.end() && !error->is_null()) {
    std::string message = "unknown error";
    std::uint16_t status = 400;
    if (error->is_object()) {
      if (const auto m = error->find("message"); m != error->end() && m->is_string()) {
        message = m->get<std::string>();
      }
      if (const auto code = count_at(*error, nlohmann::json::json_pointer("/code"))) {
        // A status taken from an upstream body is only trusted as an error status.
        status = *code >= 400 && *code <= 599 ? static_cast<std::uint16_t>(*code) : 502;
      }
    }
    return std::unexpected(GatewayError::provider_error(status, std::move(message)));
  }
  normalize_response_usage(answer);
  return answer;
}

void json_string_append(nlohmann::json& value, std::string_view text) {
  if (value.is_string()) {
    value.get_ref<std::string&>().append(text);
  } else {
    value = std::string(text);
  }
}

}  // namespace corvane::streaming
