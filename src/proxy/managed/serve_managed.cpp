/*
 * Runs a proxy on a loopback port for a parent process and tells the parent how to reach it.
 * Control runs in one line: bind the socket, make the TLS identity and the token, stack the
 * request service, build the listener, write the readiness record, then serve until the server
 * ends. The record comes after every setup step that can fail, so a parent that reads it holds an
 * address, token and certificate that are already in use. A failure at any step returns a message
 * and ends the run. The server handle is shared by the standard input watcher and the serving
 * loop.
 */
#include "proxy/managed/serve_managed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "gateway/gateway_error.hpp"
#include "platform/atomic_file.hpp"
#include "platform/standard_descriptors.hpp"
#include "proxy/managed/readiness.hpp"
#include "proxy/managed/stdin_watch.hpp"
#include "proxy/managed/tls_material.hpp"
#include "proxy/managed/token_check.hpp"
#include "proxy/router/router.hpp"
#include "proxy/server/serve.hpp"
#include "proxy/server/server_handle.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/runtime.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::proxy::managed {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kManagedReadBuffer = 16384;

// With keep-alive and HTTP/2 both off, a connection carries a single request, so a client has to
// connect again for the next one.
server::ConnectionSettings managed_connection_settings(std::chrono::milliseconds handshake_deadline,
                                                       std::chrono::milliseconds header_timeout) {
  server::ConnectionSettings settings;
  settings.http1.keep_alive = false;
  settings.http1.max_read_buffer = kManagedReadBuffer;
  settings.http1.header_read_timeout = header_timeout;
  settings.http2_enabled = false;
  settings.tls_handshake_timeout = handshake_deadline;
  return settings;
}

std::string record_write_failure(std::string_view why) {
  return fmt::format("cannot write managed proxy readiness record: {}", why);
}

}  // namespace

std::expected<ManagedListener, std::string> start_managed_listener(tcp::acceptor socket,
                                                                   std::shared_ptr<asio::ssl::context> tls,
                                                                   std::size_t permits,
                                                                   std::chrono::milliseconds handshake_deadline,
                                                                   std::chrono::milliseconds header_timeout) {
  if (!socket.is_open()) {
    return std::unexpected(std::string("cannot start managed proxy listener: the socket is not open"));
  }
  // The executor is taken here because the next statement moves the socket away.
  auto limiter = std::make_shared<runtime::AsyncSemaphore>(socket.get_executor(), permits);
  return ManagedListener{server::ConnectionListener(std::move(socket), std::move(tls), std::move(limiter)),
                         managed_connection_settings(handshake_deadline, header_timeout)};
}

// An asio awaitable starts only when it is awaited or spawned, so the strings behind
// provider_names must stay alive until then; they are read before the first suspension and not
// afterwards.
asio::awaitable<std::expected<void, std::string>> serve_managed(providers::ProviderRegistry registry,
                                                                std::span<const std::string> provider_names,
                                                                std::shared_ptr<dispatch::UsageLog> usage_log,
                                                                asio::any_io_executor ex, ManagedStreams streams) {
  using Failure = std::unexpected<std::string>;
  streams.err << "  Providers: " << gateway::debug_list(provider_names) << '\n';
  streams.err.flush();
  // The record is the server's one way to its parent: without it nobody could ever reach the server.
  if (streams.out_closed) {
    co_return Failure(record_write_failure(platform::kStandardOutputClosed));
  }
  OPENSSL_init_ssl(0, nullptr);

  // Port 0 lets the system pick a free port.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto bound = server::bind_listener(ex, loopback);
  if (!bound) co_return Failure(fmt::format("cannot bind managed proxy: {}", bound.error().message()));
  boost::system::error_code ec;
  bound->non_blocking(true, ec);
  if (ec) co_return Failure(fmt::format("cannot configure managed proxy listener: {}", ec.message()));
  // The chosen port is read now, while the socket is still owned here; the listener takes it over
  // further down.
  const tcp::endpoint local = bound->local_endpoint(ec);
  if (ec) co_return Failure(fmt::format("cannot read managed proxy address: {}", ec.message()));

  auto identity = generate_tls_identity();
  if (!identity) co_return Failure(identity.error());
  std::expected<std::shared_ptr<asio::ssl::context>, std::string> context;
  {
    // Building the context checks the key against the certificate: blocking work, off the I/O threads.
    asio::thread_pool pool(1);
    // Borrowing is sound because identity lives in this coroutine's frame, which stays suspended
    // until the build is done. It is not moved, since the record still needs its certificate.
    const TlsIdentity& owned = *identity;
    auto build = [&owned] { return owned.server_context(); };
    context = co_await runtime::spawn_blocking(pool, build);
    pool.join();
  }
  if (!context) co_return Failure(fmt::format("cannot configure managed proxy TLS: {}", context.error()));

  auto token = generate_managed_token();
  if (!token) co_return Failure(token.error());
  // The request check gets only the digest, so the plain token can be moved into the record and
  // wiped without affecting it.
  auto digest = std::make_shared<const TokenDigest>(token_digest(*token));

  // Every request must carry the run's token, whatever Host it names.
  server::Service router = router::build_router(std::move(registry), std::move(usage_log), ex, router::HostRule::Any);
  // The request limit is the outer layer, the token check sits inside it and the router is
  // innermost.
  server::Service guarded = request_limit(managed_token_check(std::move(router), digest), ex, kManagedRequestPermits);

  auto started = start_managed_listener(std::move(*bound), std::move(*context), kManagedConnectionPermits,
                                        kManagedHandshakeDeadline, kManagedHeaderTimeout);
  if (!started) co_return Failure(started.error());

  auto handle = server::ServerHandle::create(ex);
  // Detached, so nothing here waits for the watcher; it can act on the server only through the
  // handle, the same one serve_http receives.
  asio::co_spawn(ex, watch_stdin_eof(handle, streams.in_fd), asio::detached);

  const std::string authority = fmt::format("127.0.0.1:{}", local.port());
  ReadinessRecord record;
  record.base_url = "https://" + authority;
  record.auth_token = std::move(*token);
  record.certificate_pem = identity->certificate_pem();
  // The result is kept and tested only after the token has been wiped, so the failure path wipes
  // it too.
  const auto written = write_readiness_record(record, streams.out_fd);
  OPENSSL_cleanse(record.auth_token.data(), record.auth_token.size());
  OPENSSL_cleanse(token->data(), token->size());
  if (!written) {
    co_return Failure(record_write_failure(written.error().message()));
  }
  errno = 0;
  // The record was written without a line end, so a parent reading by lines gets it only once this
  // byte arrives.
  if (!platform::write_all(streams.out_fd, "\n")) {
    const std::error_code line_error(errno != 0 ? errno : EIO, std::generic_category());
    co_return Failure(fmt::format("cannot flush managed proxy readiness record: {}", line_error.message()));
  }

  streams.err << "corvane managed proxy starting on https://" << authority << '\n';
  streams.err.flush();

  auto serving = server::serve_http(std::move(started->listener), std::move(guarded), handle, started->settings);
  // Serving runs as its own coroutine on ex while this one is suspended, so the locals here stay
  // alive until the server has ended.
  auto served = co_await asio::co_spawn(ex, std::move(serving), asio::use_awaitable);
  if (!served) co_return Failure(fmt::format("managed proxy failed: {}", served.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::proxy::managed
