#pragma once
// The chat library's error as the proxy receives it: every kind that can reach an error answer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::proxy {

struct GatewayError {
  enum class Kind : std::uint8_t { UnknownProvider, MissingModel, Http, Json, ProviderError, Stream, AllFailed };

  Kind kind = Kind::Stream;
  std::uint16_t status = 0;  // ProviderError only: the upstream's status
  // UnknownProvider: the model string; Http: the transport error's text; Json: the JSON error's text;
  // ProviderError: the upstream error body; Stream: the message.
  std::string text;
  std::optional<std::chrono::nanoseconds> retry_after;  // ProviderError only
  std::vector<std::string> failures;                    // AllFailed only: each candidate's cause, in order

  static GatewayError unknown_provider(std::string model) { return make(Kind::UnknownProvider, std::move(model)); }
  static GatewayError missing_model() { return make(Kind::MissingModel, {}); }
  static GatewayError http(std::string transport_error) { return make(Kind::Http, std::move(transport_error)); }
  static GatewayError json(std::string json_error) { return make(Kind::Json, std::move(json_error)); }
  static GatewayError stream(std::string message) { return make(Kind::Stream, std::move(message)); }
  static GatewayError provider_error(std::uint16_t status, std::string body,
                                     std::optional<std::chrono::nanoseconds> retry_after = std::nullopt) {
    GatewayError e = make(Kind::ProviderError, std::move(body));
    e.status = status;
    e.retry_after = retry_after;
    return e;
  }
  static GatewayError all_failed(std::vector<std::string> causes) {
    GatewayError e = make(Kind::AllFailed, {});
    e.failures = std::move(causes);
    return e;
  }

  bool operator==(const GatewayError&) const = default;

 private:
  static GatewayError make(Kind kind, std::string text) {
    GatewayError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
};

}  // namespace corvane::proxy
