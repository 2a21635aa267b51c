#pragma once
// The browser origins allowed to call the proxy, from CORVANE_TRUSTED_ORIGINS.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::proxy::origin {

// Each entry is an origin as browsers write it in `Origin` ("http://localhost:8080", no trailing slash), in the
// order configured, without duplicates. Empty: no browser origin is trusted.
struct TrustedOrigins {
  std::vector<std::string> entries;

  // Byte comparison: the header value is taken exactly as received.
  bool contains(std::string_view origin) const;
  bool empty() const { return entries.empty(); }
  friend bool operator==(const TrustedOrigins&, const TrustedOrigins&) = default;
};

struct TrustedOriginsReading {
  TrustedOrigins origins;
  // The line to print on standard error when the value was refused (without its newline).
  std::optional<std::string> warning;
};

// Reads a value of the variable; nothing means unset. Any bad entry discards the whole list.
TrustedOriginsReading read_trusted_origins(const std::optional<std::string>& value);

// Reads CORVANE_TRUSTED_ORIGINS and prints the warning, if any, on standard error. Never fails.
TrustedOrigins trusted_origins_from_env();

}  // namespace corvane::proxy::origin
