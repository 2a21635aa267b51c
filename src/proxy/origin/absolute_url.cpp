#include "proxy/origin/absolute_url.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "platform/url_host.hpp"

namespace corvane::proxy::origin {
namespace {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
}};

const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Whether the hierarchical path `text` (what follows the authority, before '?' and '#') comes out as "/".
bool path_is_root(std::string_view text, bool special) {
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (!text.empty() && is_slash(text.front())) text.remove_prefix(1);
  std::vector<std::string_view> path;
  for (;;) {
    std::size_t end = 0;
    while (end < text.size() && !is_slash(text[end])) ++end;
    const std::string_view segment = text.substr(0, end);
    const bool last = end == text.size();
    if (double_dot(segment)) {
      if (!path.empty()) path.pop_back();
      if (last) path.emplace_back();
    } else if (single_dot(segment)) {
      if (last) path.emplace_back();
    } else {
      path.push_back(segment);
    }
    if (last) break;
    text.remove_prefix(end + 1);
  }
  return path.size() == 1 && path.front().empty();
}

// Digits only; nothing written means no port. False when the text is not a port.
bool parse_port(std::string_view text, std::optional<std::uint16_t>& port) {
  if (text.empty()) return true;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

std::optional<AbsoluteUrl> parse_absolute_url(std::string_view raw) {
  const std::string input = clean_input(raw);
  std::string_view rest = input;

  AbsoluteUrl url;
  if (rest.empty() || !ascii_alpha(rest.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < rest.size() && (ascii_alpha(rest[colon]) || ascii_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon == rest.size() || rest[colon] != ':') return std::nullopt;
  for (char c : rest.substr(0, colon)) url.scheme += ascii_lower(c);
  rest.remove_prefix(colon + 1);

  const SpecialScheme* special = special_scheme(url.scheme);
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  const std::string_view authority_end = special ? std::string_view("/\\?#") : std::string_view("/?#");

  // Fragment and query first: neither can fail, and neither belongs to the authority or the path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.has_query = true;
    rest = rest.substr(0, question);
  }

  std::optional<std::string_view> authority;
  if (special && url.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      const std::string_view host = rest.substr(0, rest.find_first_of(authority_end));
      if (!windows_drive_letter(host)) {
        rest.remove_prefix(host.size());
        if (!host.empty()) {
          auto parsed = platform::parse_special_host(host);
          if (!parsed) return std::nullopt;
          url.host = *parsed == "localhost" ? std::string() : std::move(*parsed);
        } else {
          url.host = std::string();
        }
      }
    }
    url.path_is_root = path_is_root(rest, true);
    return url;
  }
  if (special) {
    // Without a base URL any run of slashes (even none) leads to the authority.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = rest.substr(0, rest.find_first_of(authority_end));
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find_first_of(authority_end));
  }

  if (!authority) {
    url.path_is_root = rest == "/";
    return url;
  }
  rest.remove_prefix(authority->size());

  std::string_view host_port = *authority;
  if (const auto at = authority->rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority->substr(0, at);
    host_port = authority->substr(at + 1);
    if (host_port.empty()) return std::nullopt;
    const auto split = userinfo.find(':');
    const bool password = split != std::string_view::npos && split + 1 < userinfo.size();
    url.has_credentials = !userinfo.substr(0, split).empty() || password;
  }

  bool in_brackets = false;
  std::size_t port_colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    const char c = host_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host = host_port.substr(0, port_colon);
  if (host.empty() && (special || port_colon != std::string_view::npos)) return std::nullopt;
  if (special) {
    auto parsed = platform::parse_special_host(host);
    if (!parsed) return std::nullopt;
    url.host = std::move(*parsed);
  } else {
    if (!platform::valid_opaque_host(host)) return std::nullopt;
    url.host = std::string(host);
  }
  if (port_colon != std::string_view::npos) {
    if (!parse_port(host_port.substr(port_colon + 1), url.port)) return std::nullopt;
    if (special && url.port == special->default_port) url.port.reset();
  }
  url.path_is_root = special ? path_is_root(rest, true) : (rest.empty() ? false : path_is_root(rest, false));
  return url;
}

std::string serialize_origin(const AbsoluteUrl& url) {
  std::string out = fmt::format("{}://{}", url.scheme, url.host.value_or(""));
  if (url.port) out += fmt::format(":{}", *url.port);
  return out;
}

}  // namespace corvane::proxy::origin
