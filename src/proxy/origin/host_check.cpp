#include "proxy/origin/host_check.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "json/text.hpp"
#include "platform/ip_address.hpp"
#include "proxy/origin/absolute_url.hpp"

namespace corvane::proxy::origin {
namespace {

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of a Host value without its port; nothing when what follows the host is no port.
std::optional<std::string_view> host_part(std::string_view value) {
  std::size_t host_end = 0;
  if (value.starts_with('[')) {
    host_end = value.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = std::min(value.find(':'), value.size());
  }
  const std::string_view rest = value.substr(host_end);
  if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return std::nullopt;
  return value.substr(0, host_end);
}

bool ends_with_localhost_label(std::string_view host) {
  constexpr std::string_view kSuffix = ".localhost";
  return host.size() > kSuffix.size() && json::ascii_iequals(host.substr(host.size() - kSuffix.size()), kSuffix);
}

boost::asio::awaitable<server::Response> forbidden_host() { co_return server::Response::empty(403); }

}  // namespace

bool is_local_host_value(std::string_view value, const std::vector<std::string>& extra_hosts) {
  const auto host = host_part(value);
  if (!host || host->empty()) return false;
  // The loopback address nearly every local client names, known without parsing it.
  if (*host == "127.0.0.1") return true;
  if (json::ascii_iequals(*host, "localhost") || ends_with_localhost_label(*host)) return true;
  if (host->front() == '[') {
    const auto ip = platform::parse_ip_literal(host->substr(1, host->size() - 2));
    constexpr std::array<std::uint8_t, 16> kLoopbackV6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (ip && ip->is_v6() && ip->bytes == kLoopbackV6) return true;
  } else if (const auto ip = platform::parse_ip_literal(*host); ip && ip->is_v4() && ip->bytes[0] == 127) {
    return true;
  }
  return std::any_of(extra_hosts.begin(), extra_hosts.end(),
                     [&](const std::string& extra) { return json::ascii_iequals(*host, extra); });
}

server::Layer host_check(const TrustedOrigins& origins) {
  auto hosts = std::make_shared<std::vector<std::string>>();
  for (const std::string& entry : origins.entries) {
    if (auto url = parse_absolute_url(entry); url && url->host) hosts->push_back(std::move(*url->host));
  }
  return [hosts = std::shared_ptr<const std::vector<std::string>>(std::move(hosts))](
             server::Service inner) -> server::Service {
    // No coroutine of its own on the way in: an allowed request goes on as the inner call.
    return [hosts, inner = std::move(inner)](server::Request&& request) -> boost::asio::awaitable<server::Response> {
      // Names are stored lower case; HTTP/1.0 may carry several Host fields, and each must pass.
      for (const auto& field : request.headers) {
        if (field.name == "host" && !is_local_host_value(field.value, *hosts)) return forbidden_host();
      }
      return inner(std::move(request));
    };
  };
}

}  // namespace corvane::proxy::origin
