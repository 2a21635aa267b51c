#include "proxy/server/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/server/sync.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::proxy::server {
namespace {

namespace asio = boost::asio;
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(50);

asio::awaitable<void> run_connection(std::shared_ptr<HttpConnection> connection, std::shared_ptr<ServerHandle> handle,
                                     std::uint64_t id) {
  co_await connection->run();  // closes the socket and returns the permit
  connection.reset();
  handle->remove_connection(id);
}

}  // namespace

Http1Settings plain_http1_settings(std::chrono::milliseconds header_timeout) {
  Http1Settings settings;
  settings.keep_alive = true;
  settings.max_headers = 100;
  settings.max_read_buffer = 65536;
  settings.header_read_timeout = header_timeout;
  return settings;
}

namespace {

// Ends the accept loop on the graceful signal: a pending accept or permit wait fails, and the loop sees the stop.
asio::awaitable<void> stop_accepting_on_signal(std::shared_ptr<ServerHandle> handle, std::shared_ptr<bool> stopping,
                                               asio::ip::tcp::acceptor* acceptor,
                                               std::shared_ptr<sync::AsyncSemaphore> limiter,
                                               asio::any_io_executor loop_executor) {
  co_await handle->wait_graceful();
  co_await asio::dispatch(loop_executor, asio::use_awaitable);
  if (*stopping) co_return;  // the loop has already ended
  *stopping = true;
  boost::system::error_code ec;
  acceptor->cancel(ec);
  limiter->close();
}

asio::awaitable<void> hard_shutdown_after(std::shared_ptr<ServerHandle> handle, std::chrono::milliseconds deadline) {
  co_await sync::sleep_for(deadline);
  handle->request_hard_shutdown();
}

asio::awaitable<void> serve_on_strand(ConnectionListener listener, Service service, std::shared_ptr<ServerHandle> handle,
                                      Http1Settings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto stopping = std::make_shared<bool>(false);
  asio::co_spawn(ex, stop_accepting_on_signal(handle, stopping, &listener.acceptor(), listener.limiter(), ex),
                 asio::detached);
  for (;;) {
    if (*stopping || handle->hard_requested() || handle->graceful_requested()) break;
    auto accepted = co_await listener.accept();
    if (*stopping || handle->graceful_requested()) break;
    if (!accepted) {
      co_await sync::sleep_for(kAcceptErrorPause);
      continue;
    }
    auto connection = std::make_shared<HttpConnection>(std::move(*accepted), service, settings);
    auto id = handle->add_connection(connection);
    auto conn_ex = connection->executor();
    asio::co_spawn(conn_ex, run_connection(std::move(connection), handle, id), asio::detached);
  }
  *stopping = true;

  // New connection attempts are refused from here on.
  listener.close();
  handle->stop_accepting();
  if (handle->connection_count() == 0) co_return;
  if (auto deadline = handle->drain_deadline()) {
    asio::co_spawn(ex, hard_shutdown_after(handle, *deadline), asio::detached);
  }
  co_await handle->wait_all_closed();
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> serve_http(ConnectionListener listener, Service service,
                                                             std::shared_ptr<ServerHandle> handle,
                                                             Http1Settings settings) {
  // The loop and the operations it races run on one strand, so a cancelled wait never completes concurrently
  // with the cancellation that ends it.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, serve_on_strand(std::move(listener), std::move(service), std::move(handle), settings),
                          asio::use_awaitable);
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::proxy::server
