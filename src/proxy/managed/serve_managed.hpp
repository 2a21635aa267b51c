#pragma once
// Managed mode: a private HTTPS server on 127.0.0.1 for a parent process, announced by one JSON line on standard
// output and stopped by end of file on standard input.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "dispatch/usage_log.hpp"
#include "providers/registry.hpp"
#include "proxy/server/http_connection.hpp"
#include "proxy/server/listener.hpp"

namespace corvane::proxy::managed {

inline constexpr std::size_t kManagedConnectionPermits = 32;
inline constexpr std::size_t kManagedRequestPermits = 32;
inline constexpr std::chrono::milliseconds kManagedHandshakeDeadline{2000};
inline constexpr std::chrono::milliseconds kManagedHeaderTimeout{2000};

struct ManagedListener {
  server::ConnectionListener listener;
  server::ConnectionSettings settings;
};

// The managed server over the bound socket: a limiter of `permits` connections, TLS with `tls`, HTTP/1.1 only,
// no keep-alive, a 16384-byte read buffer, `header_timeout` per request head and `handshake_deadline` per TLS
// handshake. The error ("cannot start managed proxy listener: ...") closes the socket.
std::expected<ManagedListener, std::string> start_managed_listener(boost::asio::ip::tcp::acceptor socket,
                                                                   std::shared_ptr<boost::asio::ssl::context> tls,
                                                                   std::size_t permits,
                                                                   std::chrono::milliseconds handshake_deadline,
                                                                   std::chrono::milliseconds header_timeout);

struct ManagedStreams {
  std::ostream& err;
  int out_fd = 1;
  int in_fd = 0;
  // `out_fd` stands in for a standard output that was closed at start: the readiness record could reach nobody.
  bool out_closed = false;
};

// Serves until end of file on standard input has drained the server. The error is the one text the caller
// prints; nothing more reaches standard output after a failure. With `streams.out_closed` it fails before it
// binds. `ex` is the runtime that serves connections.
boost::asio::awaitable<std::expected<void, std::string>> serve_managed(
    providers::ProviderRegistry registry, std::span<const std::string> provider_names,
    std::shared_ptr<dispatch::UsageLog> usage_log, boost::asio::any_io_executor ex, ManagedStreams streams);

}  // namespace corvane::proxy::managed
