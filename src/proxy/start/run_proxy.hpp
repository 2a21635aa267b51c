#pragma once
// The body of the `proxy` command: the provider registry, the request log, the listen address, then the plain
// server until it stops or an interrupt has drained it.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/ip_address.hpp"

namespace corvane::proxy::start {

inline constexpr std::string_view kNoProvidersMessage =
    "No providers configured. Run: corvane configure or corvane login chatgpt";
inline constexpr std::string_view kRoutesLine =
    "  POST /v1/chat \u00b7 POST /v1/chat/stream \u00b7 POST /v1/messages \u00b7 POST /v1/chat/completions \u00b7 "
    "GET /v1/models \u00b7 GET /health";
// Exactly "1": requests must name this machine as their Host even on a listener that is not loopback. The
// container `corvane docker start` runs listens on all its addresses but is published on the host's loopback.
inline constexpr std::string_view kLocalHostsOnlyVariable = "CORVANE_LOCAL_HOSTS_ONLY";

// Turns the fallback host and port into the address to listen on; the command line's --host and --port win over
// them, each on its own. The error is the text to report.
using ListenResolver =
    std::function<std::expected<platform::SocketAddress, std::string>(std::string_view host, std::uint16_t port)>;

struct ProxyStart {
  bool managed = false;
  ListenResolver resolve_listen;
  // The multi-threaded runtime that serves the connections.
  boost::asio::any_io_executor executor;
};

// A CORVANE_PORT value: "[+]digits" from 0 to 65535, leading zeros allowed; nothing for anything else.
std::optional<std::uint16_t> port_from_text(std::string_view text);

// The three start lines, each ended by a line feed: the local address, the providers as a quoted list, the routes.
std::string start_banner(const platform::SocketAddress& local, std::span<const std::string> providers);

// Runs until the server has stopped. The error is the one text the caller prints (with a line end) before it
// ends the process with status 1; with no provider that text is kNoProvidersMessage, and then nothing has been
// opened or bound. Progress lines go to `err`; nothing is written to standard output.
boost::asio::awaitable<std::expected<void, std::string>> run_proxy(ProxyStart start, std::ostream& err);

}  // namespace corvane::proxy::start
