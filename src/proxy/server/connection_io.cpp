#include "proxy/server/connection_io.hpp"

namespace corvane::proxy::server {

GuardedConnection::GuardedConnection(ConnectionStream stream, ConnectionPermit permit,
                                     std::optional<FirstHeadersReceived> first_headers,
                                     Clock::time_point header_deadline)
    : permit_(std::move(permit)), stream_(std::move(stream)), header_deadline_(header_deadline) {
  boost::system::error_code ec;
  info_.peer = stream_.remote_endpoint(ec);
  info_.tls = stream_.is_tls();
  info_.first_headers = std::move(first_headers);
  // Frames of streamed bodies must leave at once.
  stream_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
}

bool GuardedConnection::first_headers_expired() const {
  return info_.first_headers && !info_.first_headers->received() && Clock::now() >= header_deadline_;
}

std::optional<GuardedConnection::Clock::time_point> GuardedConnection::deadline() const {
  // One atomic load per check once the first request has been routed.
  if (info_.first_headers && !info_.first_headers->received()) {
    return op_deadline_ ? std::min(*op_deadline_, header_deadline_) : header_deadline_;
  }
  return op_deadline_;
}

}  // namespace corvane::proxy::server
