#pragma once
// The chat library's error, in the three forms the streaming code makes: a transport failure, an error answer
// with an HTTP status, and a stream failure with a fixed text. The provider layer adds its other forms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::streaming {

struct GatewayError {
  enum class Kind : std::uint8_t { Http, ProviderError, Stream };

  Kind kind = Kind::Stream;
  std::uint16_t status = 0;  // ProviderError only
  std::string text;          // Http: the transport error's text; ProviderError: the body; Stream: the message
  std::optional<std::chrono::nanoseconds> retry_after;  // ProviderError only

  static GatewayError stream(std::string message) { return {Kind::Stream, 0, std::move(message), std::nullopt}; }
  static GatewayError provider_error(std::uint16_t status, std::string body) {
    return {Kind::ProviderError, status, std::move(body), std::nullopt};
  }
  static GatewayError http(std::string transport_error) {
    return {Kind::Http, 0, std::move(transport_error), std::nullopt};
  }

  // "HTTP error: {}", "provider error ({status}): {body}", "stream error: {}".
  std::string display() const;

  bool operator==(const GatewayError&) const = default;
};

}  // namespace corvane::streaming
