#pragma once
// The I/O object of one accepted connection: the stream (plain TCP, or TLS over TCP in managed mode), the
// connection limiter's permit, and the plain-mode first-headers gate (every read and write fails as timed out once
// the first-headers deadline has passed while no request of the connection has reached the router yet).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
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

// One byte stream over an accepted socket, plain or TLS, so the HTTP/1.1 code has one path for both. Socket-level
// operations (close, cancel, shutdown, options) always act on the TCP socket underneath.
class ConnectionStream {
 public:
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = boost::asio::ssl::stream<Tcp>;
  using executor_type = Tcp::executor_type;

  explicit ConnectionStream(Tcp socket) : tcp_(std::move(socket)) {}
  explicit ConnectionStream(std::unique_ptr<Tls> tls) : tcp_(tls->get_executor()), tls_(std::move(tls)) {}

  bool is_tls() const { return tls_ != nullptr; }
  // The TLS stream; only when is_tls().
  Tls& tls() { return *tls_; }
  Tcp& socket() { return tls_ ? tls_->next_layer() : tcp_; }
  const Tcp& socket() const { return tls_ ? tls_->next_layer() : tcp_; }
  executor_type get_executor() { return socket().get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            tcp_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            tcp_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  bool is_open() const { return socket().is_open(); }
  void close(boost::system::error_code& ec) { socket().close(ec); }
  void cancel(boost::system::error_code& ec) { socket().cancel(ec); }
  void shutdown(Tcp::shutdown_type what, boost::system::error_code& ec) { socket().shutdown(what, ec); }
  boost::asio::ip::tcp::endpoint remote_endpoint(boost::system::error_code& ec) const {
    return socket().remote_endpoint(ec);
  }
  template <class Option>
  void set_option(const Option& option, boost::system::error_code& ec) {
    socket().set_option(option, ec);
  }

 private:
  Tcp tcp_;  // unused (never opened) for TLS
  std::unique_ptr<Tls> tls_;
};

class GuardedConnection {
 public:
  using Clock = std::chrono::steady_clock;

  GuardedConnection(ConnectionStream stream, ConnectionPermit permit,
                    std::optional<FirstHeadersReceived> first_headers, Clock::time_point header_deadline);

  ConnectionStream& stream() { return stream_; }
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
  ConnectionStream stream_;
  ConnectionInfo info_;
  Clock::time_point header_deadline_;
  std::optional<Clock::time_point> op_deadline_;
};

}  // namespace corvane::proxy::server
