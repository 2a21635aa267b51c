/*
 * Builds the chat library's errors and turns them into text. Each factory sets the kind and just
 * the fields that kind uses, leaving the rest at their defaults; display() and debug() then switch
 * on the kind and read those fields back. Provider bodies and stream messages go through
 * mask_secrets in their factories, not when shown, so code that fills in `text` by hand has to
 * mask it itself.
 */
#include "gateway/gateway_error.hpp"

#include <fmt/format.h>

#include "gateway/secret_mask.hpp"

namespace corvane::gateway {
namespace {

// Rust-like debug form of a duration: "1.5s", "250ms", "3µs", "7ns".
std::string debug_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // Padding to the unit's full width keeps leading zeros: 1,050,000,000 ns has the fraction
      // 050000000, which is cut to 05 and gives "1.05s".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
    out += unit;
    return out;
  };
  // Takes the largest unit with a nonzero whole part and never rounds up: 999,999,999 ns is
  // "999.999999ms".
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string json_error_text(const json::JsonError& error) {
  return error.line == 0 ? error.message : error.to_string();
}

}  // namespace

GatewayError GatewayError::unknown_provider(std::string name) {
  GatewayError e;
  e.kind = Kind::UnknownProvider;
  e.text = std::move(name);
  return e;
}

GatewayError GatewayError::missing_model() {
  GatewayError e;
  e.kind = Kind::MissingModel;
  return e;
}

GatewayError GatewayError::json_error(json::JsonError error) {
  GatewayError e;
  e.kind = Kind::Json;
  e.json = std::move(error);
  return e;
}

GatewayError GatewayError::provider_error(std::uint16_t status, std::string body,
                                          std::optional<std::chrono::nanoseconds> retry_after) {
  GatewayError e;
  e.kind = Kind::ProviderError;
  e.status = status;
  // The body may be an upstream's and echo the credential it was sent.
  e.text = mask_secrets(std::move(body));
  e.retry_after = retry_after;
  return e;
}

GatewayError GatewayError::stream(std::string message) {
  GatewayError e;
  e.kind = Kind::Stream;
  e.text = mask_secrets(std::move(message));
  return e;
}

// Leaves `status` at 0 and `retry_after` empty; a caller reporting a rate limit sets both on the
// result.
GatewayError GatewayError::all_failed(std::vector<std::string> failures) {
  GatewayError e;
  e.kind = Kind::AllFailed;
  e.failures = std::move(failures);
  return e;
}

// Compares the fields of every kind, not just those in use, so a stray value in an unused field
// makes two errors differ. A field added to GatewayError has to be added here by hand.
bool operator==(const GatewayError& a, const GatewayError& b) noexcept {
  return a.kind == b.kind && a.status == b.status && a.text == b.text && a.retry_after == b.retry_after &&
         a.failures == b.failures && a.transport.kind == b.transport.kind &&
         a.transport.message == b.transport.message && a.transport.curl_code == b.transport.curl_code &&
         a.json == b.json;
}

GatewayError gateway_error_from_http(TransportError error) {
  GatewayError e;
  e.kind = GatewayError::Kind::Http;
  e.transport = std::move(error);
  return e;
}

std::string GatewayError::display() const {
  switch (kind) {
    case Kind::UnknownProvider:
      return "unknown provider in model string: " + text;
    case Kind::MissingModel:
      return "missing model field in request";
    case Kind::Http:
      return "HTTP error: " + transport.to_string();
    case Kind::Json:
      return "JSON error: " + json_error_text(json);
    case Kind::ProviderError:
      return fmt::format("provider error ({}): {}", status, text);
    case Kind::Stream:
      return "stream error: " + text;
    case Kind::AllFailed:
      return "all providers failed: " + debug_list(failures);
  }
  // Reached only with a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new Kind lacks its case.
  return "stream error: " + text;
}

std::string GatewayError::debug() const {
  switch (kind) {
    case Kind::UnknownProvider:
      return "UnknownProvider(" + debug_quoted(text) + ")";
    case Kind::MissingModel:
      return "MissingModel";
    case Kind::Http:
      return "Http";
    case Kind::Json:
      return fmt::format("Json(Error({}, line: {}, column: {}))", debug_quoted(json.message), json.line, json.column);
    case Kind::ProviderError:
      // Doubled braces print as single ones; a wait of 1.5 seconds shows as "retry_after:
      // Some(1.5s)".
      return fmt::format("ProviderError {{ status: {}, body: {}, retry_after: {} }}", status, debug_quoted(text),
                         retry_after ? "Some(" + debug_duration(*retry_after) + ")" : std::string("None"));
    case Kind::Stream:
      return "Stream(" + debug_quoted(text) + ")";
    case Kind::AllFailed:
      return "AllFailed(" + debug_list(failures) + ")";
  }
  return "Stream(" + debug_quoted(text) + ")";
}

// Quoting each entry keeps a comma inside a failure text from reading as a separator; no entries
// give "[]".
std::string debug_list(std::span<const std::string> entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quoted(entries[i]);
  }
  out += ']';
  return out;
}

}  // namespace corvane::gateway
