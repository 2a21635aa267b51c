#pragma once
// URLs as browsers parse them (the WHATWG URL Standard): a reference is parsed against a base URL, and the text of a
// URL is its serialisation. Schema identifiers and references are resolved with this, so two spellings of one
// location give the same text. Differs from RFC 3986 resolution (the validator's `resolve_uri`): backslashes and
// default ports of special schemes, percent-encoding of spaces and other characters, IPv4 number forms, "%2e" dot
// segments. A reference the standard refuses is an error.
//
// International domain names are mapped to their ASCII ("xn--") form, as browsers do.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::platform {

struct UrlParseError {};

class Url {
 public:
  // `input` parsed against `base` (absolute), or on its own when there is no base.
  static std::expected<Url, UrlParseError> parse(std::string_view input, const Url* base = nullptr);

  // The serialisation, fragment included.
  const std::string& href() const { return href_; }
  // The text before '#' (the whole serialisation when there is no fragment).
  std::string_view without_fragment() const;

  bool has_fragment() const { return fragment_.has_value(); }
  // Percent-encoded as stored; nothing when the URL has no fragment ("" is an empty fragment, "x#").
  const std::optional<std::string>& fragment() const { return fragment_; }
  void clear_fragment();
  // `text` becomes the fragment, percent-encoded as the parser would (a leading '#' is kept as text).
  void set_fragment(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Serialised; nothing for a URL without an authority, "" for an empty host.
  const std::optional<std::string>& host() const { return host_; }
  // Nothing when absent or the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  bool has_query() const { return query_.has_value(); }
  // The path is exactly "/".
  bool path_is_root() const;

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend struct UrlParser;

  void serialize();
  bool special() const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host ("" for an empty host)
  std::optional<std::uint16_t> port_;
  std::variant<std::vector<std::string>, std::string> path_;  // segments, or an opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

}  // namespace corvane::platform
