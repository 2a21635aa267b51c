/*
 * Reduces a parsed URL to the parts needed to judge it as an origin, and writes scheme, host and
 * port back as origin text.
 */
#include "proxy/origin/absolute_url.hpp"

#include <fmt/format.h>

#include "platform/url.hpp"

namespace corvane::proxy::origin {

std::optional<AbsoluteUrl> parse_absolute_url(std::string_view input) {
  const auto parsed = platform::Url::parse(input);
  if (!parsed) return std::nullopt;
  AbsoluteUrl url;
  url.scheme = parsed->scheme();
  url.has_credentials = !parsed->username().empty() || !parsed->password().empty();
  url.host = parsed->host();
  url.port = parsed->port();
  url.path_is_root = parsed->path_is_root();
  url.has_query = parsed->has_query();
  url.has_fragment = parsed->has_fragment();
  return url;
}

std::string serialize_origin(const AbsoluteUrl& url) {
  std::string out = fmt::format("{}://{}", url.scheme, url.host.value_or(""));
  if (url.port) out += fmt::format(":{}", *url.port);
  return out;
}

}  // namespace corvane::proxy::origin
