#include "proxy/server/serve.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "runtime/select.hpp"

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

ConnectionSettings plain_connection_settings(std::chrono::milliseconds header_timeout) {
  Http2Settings http2;
  http2.body_idle_timeout = header_timeout;
  return ConnectionSettings{plain_http1_settings(header_timeout), http2};
}

asio::awaitable<std::expected<void, std::string>> serve_http(ConnectionListener listener, Service service,
                                                             std::shared_ptr<ServerHandle> handle,
                                                             ConnectionSettings settings) {
  for (;;) {
    if (handle->hard_requested()) break;
    // The accept step is started first, so a connection that is already waiting wins over a signal sent at the
    // same moment; a signal cancels a pending permit wait or accept, which takes nothing.
    auto accepting = listener.accept();
    auto graceful = handle->wait_graceful();
    auto hard = handle->wait_hard();
    auto signalled = runtime::first_of(std::move(graceful), std::move(hard));
    auto step = co_await runtime::first_of(std::move(accepting), std::move(signalled));
    if (step.index() == 1) break;
    auto& accepted = std::get<0>(step);
    if (!accepted) {
      co_await runtime::sleep_for(kAcceptErrorPause);
      continue;
    }
    auto connection = std::make_shared<HttpConnection>(std::move(*accepted), service, settings);
    auto id = handle->add_connection(connection);
    auto conn_ex = connection->executor();
    // The signal by which the connection cancels a service call whose client has gone; co_spawn clears its slot
    // only as the task's frames unwind after the completion handler, so it is kept until a later handler.
    auto gone = connection->client_gone_signal();
    auto slot = gone->slot();
    auto done = [gone = std::move(gone), conn_ex](std::exception_ptr) mutable {
      asio::post(conn_ex, [gone = std::move(gone)] {});
    };
    asio::co_spawn(conn_ex, run_connection(std::move(connection), handle, id),
                   asio::bind_cancellation_slot(slot, std::move(done)));
  }

  // New connection attempts are refused from here on.
  listener.close();
  handle->stop_accepting();
  if (auto deadline = handle->drain_deadline()) {
    auto sleeping = runtime::sleep_for(*deadline);
    auto closed = handle->wait_all_closed();
    auto drained = co_await runtime::first_of(std::move(sleeping), std::move(closed));
    // The remaining connections are dropped and not waited for.
    if (drained.index() == 0) handle->request_hard_shutdown();
  } else {
    co_await handle->wait_all_closed();
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::proxy::server
