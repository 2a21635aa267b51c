#pragma once
// The parts of an absolute URL that decide whether it names an origin, read the way browsers read URLs (so that
// what we store equals what they send in `Origin`), not by RFC 3986.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::proxy::origin {

struct AbsoluteUrl {
  std::string scheme;  // lower case
  bool has_credentials = false;
  std::optional<std::string> host;    // serialised; none for URLs without an authority
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool path_is_root = false;          // the path, after dot segments, is exactly "/"
  bool has_query = false;             // a '?' was written, even with nothing after it
  bool has_fragment = false;
};

// Nothing when `input` is not an absolute URL. Hosts of the special schemes (http, https, ws, wss, ftp, file)
// are fully parsed and serialised.
std::optional<AbsoluteUrl> parse_absolute_url(std::string_view input);

// "scheme://host" with ":port" when the port is not the scheme's default. For a URL with a host.
std::string serialize_origin(const AbsoluteUrl& url);

}  // namespace corvane::proxy::origin
