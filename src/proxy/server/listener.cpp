/*
 * Turns environment settings into limits, opens the listening socket, and hands out accepted
 * connections one accept() call at a time. Each call first awaits a permit from the shared
 * limiter, then a client, and moves both into the GuardedConnection it returns, so the permit
 * travels with the connection. Whether a TLS context was given decides between a TLS stream
 * without a deadline and a plain one whose first-headers deadline starts at accept. Failures come
 * back as values.
 */
#include "proxy/server/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/env.hpp"
#include "runtime/runtime.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::proxy::server {

namespace asio = boost::asio;

HttpLimits http_limits_from_env() {
  HttpLimits limits;
  limits.max_connections = platform::env_u64("CORVANE_HTTP_MAX_CONNECTIONS", 1024, 1, kMaxConnectionPermits);
  // The deadline now + timeout must fit the steady clock.
  auto now = std::chrono::steady_clock::now();
  // The cast rounds down to whole milliseconds, so the largest accepted timeout still fits when
  // added to `now`. With no room left the bound becomes 1, because casting a negative count to
  // unsigned would give a huge maximum.
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  std::uint64_t max_ms = room.count() > 0 ? static_cast<std::uint64_t>(room.count()) : 1;
  limits.header_timeout =
      std::chrono::milliseconds(platform::env_u64("CORVANE_HTTP_HEADER_TIMEOUT_MS", 15000, 1, max_ms));
  return limits;
}

// Each step runs only while `ec` is clear, so the error returned is that of the first step that
// failed, and the local acceptor closes its socket on the way out. Address reuse must be set
// before bind() to have an effect on it.
std::expected<asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    asio::any_io_executor ex, const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

ConnectionListener::ConnectionListener(asio::ip::tcp::acceptor acceptor, std::chrono::milliseconds header_timeout,
                                       std::shared_ptr<runtime::AsyncSemaphore> limiter)
    : acceptor_(std::move(acceptor)), header_timeout_(header_timeout), limiter_(std::move(limiter)) {}

// `tls` must not be null: accept() chooses the mode by this pointer, and the zero timeout is only
// harmless because the TLS branch never reads it.
ConnectionListener::ConnectionListener(asio::ip::tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                                       std::shared_ptr<runtime::AsyncSemaphore> limiter)
    : acceptor_(std::move(acceptor)), header_timeout_(0), limiter_(std::move(limiter)), tls_(std::move(tls)) {}

asio::awaitable<std::expected<GuardedConnection, AcceptError>> ConnectionListener::accept() {
  auto permit = co_await limiter_->acquire();
  if (!permit) {
    failures_->fetch_add(1, std::memory_order_relaxed);
    co_return std::unexpected(AcceptError{asio::error::make_error_code(asio::error::operation_aborted),
                                          tls_ ? "managed connection limiter closed"
                                               : "HTTP connection limiter closed"});
  }
  // Each connection gets an executor of its own kind (a runtime shard or a strand), so its task and its shutdown
  // notices never run concurrently.
  auto home = runtime::connection_executor(acceptor_.get_executor());
  auto [ec, socket] = co_await acceptor_.async_accept(home, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // An aborted accept is what close() causes, so it is reported to the caller but not counted as
    // a failure.
    if (ec != asio::error::operation_aborted) failures_->fetch_add(1, std::memory_order_relaxed);
    co_return std::unexpected(AcceptError{ec, ec.message()});  // the permit goes back here
  }
  if (tls_) {
    auto tls = std::make_unique<ConnectionStream::Tls>(std::move(socket), *tls_);
    co_return GuardedConnection(ConnectionStream(std::move(tls)), std::move(*permit), std::nullopt,
                                std::chrono::steady_clock::time_point::max());
  }
  // The client may already have gone, which makes this lookup fail; the error overload then yields
  // a default endpoint instead of throwing, and the connection is still handed on.
  boost::system::error_code peer_ec;
  auto peer = socket.remote_endpoint(peer_ec);
  auto deadline = std::chrono::steady_clock::now() + header_timeout_;
  co_return GuardedConnection(ConnectionStream(std::move(socket)), std::move(*permit), FirstHeadersReceived(peer),
                              deadline);
}

asio::ip::tcp::endpoint ConnectionListener::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

// Ends a pending async_accept with operation_aborted. The limiter stays open, so an accept() still
// waiting for a permit is not woken by this.
void ConnectionListener::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

}  // namespace corvane::proxy::server
