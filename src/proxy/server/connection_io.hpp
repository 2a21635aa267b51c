#pragma once
// The I/O object of one accepted connection: the TCP stream, the connection limiter's permit, and the plain-mode
// first-headers gate (every read and write fails as timed out once the first-headers deadline has passed while
// no request of the connection has reached the router yet).
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/server/service.hpp"
#include "runtime/async_semaphore.hpp"

namespace corvane::proxy::server {

// Awaited socket operations answer (error, result) instead of throwing.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// After the last response, late client bytes are read and dropped for this long before closing, so the kernel
// does not answer them with a reset that could destroy what was sent.
inline constexpr auto kLingerTime = std::chrono::seconds(2);

// A connection holds one permit of its listener's limiter for its whole life (empty when unlimited).
using ConnectionPermit = runtime::SemaphorePermit;

class GuardedConnection {
 public:
  using Clock = std::chrono::steady_clock;

  GuardedConnection(boost::asio::ip::tcp::socket socket, ConnectionPermit permit,
                    std::optional<FirstHeadersReceived> first_headers, Clock::time_point header_deadline);

  boost::asio::ip::tcp::socket& stream() { return stream_; }
  const ConnectionInfo& info() const { return info_; }

  // Sets the deadline of the next operations. The connection's watchdog closes the socket once deadline() passes,
  // so nothing more reaches the client.
  void gate(std::optional<Clock::time_point> op_deadline) { op_deadline_ = op_deadline; }
  // The deadline in force now: the operations' own, capped by the first-headers deadline while no request of the
  // connection has reached the router. Read at every check, so a request routed by another task (HTTP/2) lifts
  // the cap for operations that are already waiting.
  std::optional<Clock::time_point> deadline() const;

  // Gives the limiter's permit back; call once the socket is closed.
  void release_permit() { permit_ = ConnectionPermit(); }

  // True once the first-headers deadline has passed without a routed request.
  bool first_headers_expired() const;

 private:
  // Declared first so the socket closes before the permit returns to the limiter.
  ConnectionPermit permit_;
  boost::asio::ip::tcp::socket stream_;
  ConnectionInfo info_;
  Clock::time_point header_deadline_;
  std::optional<Clock::time_point> op_deadline_;
};

}  // namespace corvane::proxy::server
