#pragma once
// Running a plain HTTP server: the accept loop, one task per connection, and the drain after a shutdown signal.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/server/http_connection.hpp"
#include "proxy/server/listener.hpp"
#include "proxy/server/server_handle.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy::server {

// The plain server's HTTP/1.1 settings, with `header_timeout` as the per-request header read timeout.
Http1Settings plain_http1_settings(std::chrono::milliseconds header_timeout);
// Those and the plain server's HTTP/2 settings.
ConnectionSettings plain_connection_settings(std::chrono::milliseconds header_timeout);

// Accepts connections until the graceful (or hard) signal of `handle`, serving each on its own task with
// `service` (which should carry `mark_first_headers` outermost); then closes the listener and drains: waits for
// every connection, or until the drain deadline, after which the rest are dropped. Accept errors never stop it:
// each is followed by a 50 ms pause.
boost::asio::awaitable<std::expected<void, std::string>> serve_http(ConnectionListener listener, Service service,
                                                                    std::shared_ptr<ServerHandle> handle,
                                                                    ConnectionSettings settings);

}  // namespace corvane::proxy::server
