#pragma once
// The chat library's error. Every fallible operation of the providers, the registry, the dispatch and the upstream
// client returns it; the proxy, the command line and the request log turn it into text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/transport_error.hpp"
#include "json/debug_quote.hpp"
#include "json/error.hpp"

namespace corvane::gateway {

struct GatewayError {
  enum class Kind : std::uint8_t { UnknownProvider, MissingModel, Http, Json, ProviderError, Stream, AllFailed };

  Kind kind = Kind::Stream;
  // ProviderError: kept as the upstream gave it, even when it is no valid HTTP status; AllFailed: 429 when the last
  // attempt that reached an upstream was rate limited, else 0.
  std::uint16_t status = 0;
  // UnknownProvider: the provider name or model string; ProviderError: the body; Stream: the message.
  std::string text;
  std::optional<std::chrono::nanoseconds> retry_after;  // ProviderError; AllFailed with status 429
  std::vector<std::string> failures;                    // AllFailed: one per failed candidate, in order
  TransportError transport;                             // Http: never holds the request URL
  json::JsonError json;                                 // Json

  static GatewayError unknown_provider(std::string name);
  static GatewayError missing_model();
  static GatewayError json_error(json::JsonError error);
  static GatewayError provider_error(std::uint16_t status, std::string body,
                                     std::optional<std::chrono::nanoseconds> retry_after = std::nullopt);
  static GatewayError stream(std::string message);
  static GatewayError all_failed(std::vector<std::string> failures);

  bool is(Kind k) const noexcept { return kind == k; }

  // "unknown provider in model string: {}", "missing model field in request", "HTTP error: {}", "JSON error: {}",
  // "provider error ({status}): {body}", "stream error: {}", "all providers failed: [\"...\", ...]".
  std::string display() const;
  // The variant name with its payload; Http shows its name alone so no transport detail leaks into logs.
  std::string debug() const;

  friend bool operator==(const GatewayError& a, const GatewayError& b) noexcept;
};

// Wraps a transport error. The client's transport errors never carry the request URL (a query may hold a key), so
// neither form of the result can show the upstream address.
GatewayError gateway_error_from_http(TransportError error);

// The display text (the dispatch keeps failures as text).
inline std::string gateway_error_to_string(const GatewayError& error) { return error.display(); }

// The quoted debug form of a text (json::debug_quoted).
using json::debug_quoted;
// "[" + debug_quoted of each entry joined by ", " + "]".
std::string debug_list(std::span<const std::string> entries);

}  // namespace corvane::gateway
