#pragma once
// Turns the proxy's --host/--port options and their fallbacks into the socket address to listen on.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"
#include "platform/ip_address.hpp"

namespace corvane::cli {

// The options' host and port, else the fallbacks (the proxy start passes what CORVANE_HOST/CORVANE_PORT and
// the configuration file give). One pair of surrounding square brackets is removed before the host is read as
// an IP literal; on failure the error is "invalid listen address: {}; expected an IP address" naming the host
// as chosen.
std::expected<platform::SocketAddress, std::string> resolve_listen_addr(const ProxyOptions& options,
                                                              std::string_view fallback_host,
                                                              std::uint16_t fallback_port);

}  // namespace corvane::cli
