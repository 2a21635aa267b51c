#pragma once
// The plain-mode listener: a listening socket, the connection limiter (one permit per open connection, taken before
// accept so excess clients wait in the kernel's backlog) and the first-headers deadline given to each connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "proxy/server/connection_io.hpp"
#include "runtime/async_semaphore.hpp"

namespace corvane::proxy::server {

struct HttpLimits {
  std::uint64_t max_connections = 1024;
  std::chrono::milliseconds header_timeout{15000};
};

// The largest permit count the runtime's semaphore takes.
inline constexpr std::uint64_t kMaxConnectionPermits = (std::uint64_t{1} << 61) - 1;

// CORVANE_HTTP_MAX_CONNECTIONS (1..2^61-1, else 1024) and CORVANE_HTTP_HEADER_TIMEOUT_MS (> 0 and representable as a
// deadline from now, else 15 s).
HttpLimits http_limits_from_env();

struct AcceptError {
  boost::system::error_code code;
  std::string message;
};

// Binds and listens on `endpoint` (address reuse on, the system's largest backlog).
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    boost::asio::any_io_executor ex, const boost::asio::ip::tcp::endpoint& endpoint);

class ConnectionListener {
 public:
  ConnectionListener(boost::asio::ip::tcp::acceptor acceptor, std::chrono::milliseconds header_timeout,
                     std::shared_ptr<runtime::AsyncSemaphore> limiter);
  // Managed mode: every accepted connection is a TLS stream over `tls` (its handshake is the connection's first
  // step) without a first-headers deadline; a closed limiter fails with "managed connection limiter closed".
  ConnectionListener(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<boost::asio::ssl::context> tls,
                     std::shared_ptr<runtime::AsyncSemaphore> limiter);

  // Takes a permit (waiting while every permit is out), then accepts one connection onto an executor of its own.
  // Fails with "HTTP connection limiter closed" (managed: "managed connection limiter closed") once the limiter is closed, or with the system's accept error
  // (the permit then goes back).
  boost::asio::awaitable<std::expected<GuardedConnection, AcceptError>> accept();

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  const std::shared_ptr<runtime::AsyncSemaphore>& limiter() const { return limiter_; }
  std::chrono::milliseconds header_timeout() const { return header_timeout_; }
  void close();
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  // Failed accept steps so far.
  std::uint64_t accept_failures() const { return failures_->load(std::memory_order_relaxed); }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::chrono::milliseconds header_timeout_;
  std::shared_ptr<runtime::AsyncSemaphore> limiter_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<std::atomic<std::uint64_t>> failures_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace corvane::proxy::server
