#pragma once
// Base addresses of the upstream services: the check every configured base passes, and the built-in defaults of
// the cloud providers with their CORVANE_<NAME>_BASE_URL overrides.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::providers {

// The text unchanged when it is an absolute http(s) URL with a host, no user name or password, no query and no
// fragment, and plain http only to a loopback host (localhost, 127.0.0.0/8, [::1]) so that credentials never
// travel in the clear; otherwise nothing.
std::optional<std::string> validated_base_url(std::string_view text);

// The built-in public base of "openai", "anthropic", "gemini", "xai" or "openrouter"; empty for any other name.
std::string_view builtin_base_url(std::string_view provider);

// The environment variable that overrides a cloud provider's base ("CORVANE_OPENAI_BASE_URL", ...); empty for any
// other name.
std::string_view base_url_variable(std::string_view provider);

struct BaseUrlRefused {
  std::string variable;  // the setting that holds an unusable address
};

// The provider's default base: its override when set and not empty, else the built-in one. An override that
// validated_base_url refuses is an error naming the variable.
std::expected<std::string, BaseUrlRefused> configured_base_url(std::string_view provider);

// configured_base_url, falling back to the built-in base when the override is refused (for records that are only
// used to read answers, never to send).
std::string default_base_url(std::string_view provider);

}  // namespace corvane::providers
