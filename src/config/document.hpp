#pragma once
// The configuration record (`config.toml`: API keys, the proxy's listen address, named routes) and its two pure
// conversions to and from TOML text. Reading keeps nothing of the document's layout; writing produces a fixed layout.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::config {

// Built-in listen address: loopback only, since the plain proxy has no authentication.
inline constexpr std::string_view kDefaultProxyHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultProxyPort = 3000;

// Member names of an object read from a TOML date-time; the value is the date-time as TOML text.
inline constexpr std::string_view kTomlDatetimeMember = "$__toml_private_datetime";

// API keys of the five providers. Absent and present-but-empty are different states.
struct Keys {
  std::optional<std::string> openai;
  std::optional<std::string> anthropic;
  std::optional<std::string> gemini;
  std::optional<std::string> xai;
  std::optional<std::string> openrouter;

  bool operator==(const Keys&) const = default;
};

struct ProxyConfig {
  std::string host{kDefaultProxyHost};
  std::uint16_t port = kDefaultProxyPort;

  bool operator==(const ProxyConfig&) const = default;
};

// One named route: the model it stands for, and every other member of its table carried as JSON, ordered by name.
// Values are kept exactly as read; whoever turns them into requests must check them (no CR, LF or NUL in headers).
struct Route {
  std::string model;
  std::map<std::string, nlohmann::json> extra;

  bool operator==(const Route&) const = default;
};

struct ConfigFile {
  Keys keys;
  ProxyConfig proxy;
  std::map<std::string, Route> routes;  // ordered by the bytes of the alias

  bool operator==(const ConfigFile&) const = default;
};

// Half-open byte range [start, end) into the document text.
struct ByteSpan {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const ByteSpan&) const = default;
};

struct ConfigReadError {
  std::string message;  // for diagnostics only; never shown to the user
  std::optional<ByteSpan> span;
};

struct ConfigWriteError {
  std::string message;
};

// Parses a whole TOML 1.0 document. A refused document yields no record at all.
std::expected<ConfigFile, ConfigReadError> config_file_from_toml(std::string_view text);

// Renders the record as a new document in the fixed layout.
std::expected<std::string, ConfigWriteError> config_file_to_toml(const ConfigFile& config);

}  // namespace corvane::config
