/*
 * Chooses host and port independently, each from the options or else its fallback, and accepts
 * only an IP literal, so a name such as localhost is refused.
 */
#include "cli/listen_address.hpp"

#include <fmt/format.h>

namespace corvane::cli {

std::expected<platform::SocketAddress, std::string> resolve_listen_addr(const ProxyOptions& options,
                                                              std::string_view fallback_host,
                                                              std::uint16_t fallback_port) {
  const std::string_view host = options.host ? std::string_view(*options.host) : fallback_host;
  std::string_view literal = host;
  // Turns "[::1]" into "::1". The size test comes first because front() on an empty host is
  // undefined.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  const auto ip = platform::parse_ip_literal(literal);
  if (!ip) return std::unexpected(fmt::format("invalid listen address: {}; expected an IP address", host));
  return platform::SocketAddress{*ip, options.port.value_or(fallback_port)};
}

}  // namespace corvane::cli
