/*
 * Starts the proxy from the environment and the config file and stays until it has stopped. The
 * order matters: providers are checked before anything is opened, managed mode branches off before
 * the config is read, and the plain path then resolves the address, binds, installs the interrupt
 * handler, prints the banner and serves. The registry and the usage log are moved into whichever
 * path runs, so they cannot be used here afterwards. Failures come back as text for the caller to
 * print.
 */
#include "proxy/start/run_proxy.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config/file.hpp"
#include "dispatch/usage_log.hpp"
#include "gateway/gateway_error.hpp"
#include "json/utf8.hpp"
#include "platform/env.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/standard_descriptors.hpp"
#include "providers/registry.hpp"
#include "proxy/managed/serve_managed.hpp"
#include "proxy/router/router.hpp"
#include "proxy/server/listener.hpp"
#include "proxy/server/serve.hpp"
#include "proxy/server/server_handle.hpp"
#include "proxy/start/ctrl_c.hpp"
#include "runtime/async_semaphore.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::proxy::start {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A variable's value when it is set and UTF-8 text (an empty value counts as set).
std::optional<std::string> text_setting(std::string_view name) {
  auto value = platform::env_get(name);
  // Text that is not UTF-8 is treated like an unset variable, so callers fall back as if it were
  // absent.
  if (value && !json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

tcp::endpoint to_endpoint(const platform::SocketAddress& address) {
  if (address.ip.is_v4()) {
    asio::ip::address_v4::bytes_type bytes{};
    // An IPv4 address sits in the first four bytes of the shared array.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = address.ip.bytes[i];
    return tcp::endpoint(asio::ip::address_v4(bytes), address.port);
  }
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = address.ip.bytes[i];
  // Built from the bytes alone, so an IPv6 scope id is not carried over.
  return tcp::endpoint(asio::ip::address_v6(bytes), address.port);
}

platform::SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
  platform::SocketAddress out;
  out.port = endpoint.port();
  const auto address = endpoint.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) out.ip.bytes[i] = bytes[i];
  } else {
    // Only the IPv6 branch sets the family; the IPv4 branch relies on the default of a fresh
    // SocketAddress.
    out.ip.family = platform::IpAddress::Family::V6;
    const auto bytes = address.to_v6().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) out.ip.bytes[i] = bytes[i];
  }
  return out;
}

std::shared_ptr<dispatch::UsageLog> usage_log_from_env() {
  const auto path = text_setting("CORVANE_LOG");
  if (!path) return nullptr;
  auto opened = dispatch::open_usage_log(*path);
  return opened ? *opened : nullptr;  // an unusable log is left out without a word
}

}  // namespace

std::optional<std::uint16_t> port_from_text(std::string_view text) {
  const auto value = platform::parse_decimal_u64(text);
  // Checked before the cast, which would wrap: 65535 passes, while 65536 would otherwise become
  // port 0.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::string start_banner(const platform::SocketAddress& local, std::span<const std::string> providers) {
  return fmt::format("corvane proxy starting on http://{}\n  Providers: {}\n{}\n", platform::to_string(local),
                     gateway::debug_list(providers), kRoutesLine);
}

asio::awaitable<std::expected<void, std::string>> run_proxy(ProxyStart start, std::ostream& err) {
  providers::ProviderRegistry registry = providers::provider_registry_from_env();
  std::vector<std::string> names;
  // Copied into strings of their own, because the registry that the views came from is moved away
  // while the names are still in use.
  for (std::string_view name : providers::provider_names(registry)) names.emplace_back(name);
  if (names.empty()) co_return std::unexpected(std::string(kNoProvidersMessage));

  std::shared_ptr<dispatch::UsageLog> usage_log = usage_log_from_env();
  if (start.managed) {
    managed::ManagedStreams streams{err};
    streams.out_closed = platform::closed_standard_descriptors().out;
    // A view into `names`, which stays alive in this coroutine's frame for as long as
    // serve_managed is awaited.
    const std::span<const std::string> listed(names);
    co_return co_await managed::serve_managed(std::move(registry), listed, std::move(usage_log), start.executor,
                                              streams);
  }

  const config::ConfigFile config = config::load_config(err);
  // An empty CORVANE_HOST counts as set and hides the config's host; the resolver then gets the
  // empty text.
  const std::string host = text_setting("CORVANE_HOST").value_or(config.proxy.host);
  std::uint16_t port = config.proxy.port;
  // A value that does not parse keeps the config's port without a message: with 8080 in the
  // config, "9000" gives 9000 and "70000" gives 8080.
  if (const auto text = text_setting("CORVANE_PORT")) port = port_from_text(*text).value_or(port);
  const auto requested = start.resolve_listen(host, port);
  // The resolver's text is handed on unchanged as this function's error.
  if (!requested) co_return std::unexpected(requested.error());

  // Every connection holds a descriptor: the usual soft limit of 1024 would run out before the connection limit.
  platform::raise_open_file_limit();

  auto acceptor = server::bind_listener(start.executor, to_endpoint(*requested));
  if (!acceptor) {
    // The common case gets a fixed wording; other failures carry the system's message.
    if (acceptor.error() == asio::error::address_in_use) {
      co_return std::unexpected(
          fmt::format("cannot listen on {}: port is already in use", platform::to_string(*requested)));
    }
    co_return std::unexpected(
        fmt::format("cannot listen on {}: {}", platform::to_string(*requested), acceptor.error().message()));
  }
  boost::system::error_code ec;
  // Asked of the socket rather than taken from the request: with port 0 the system picks the port,
  // and the banner has to show the real one.
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    acceptor->close();
    co_return std::unexpected(fmt::format("cannot read listener address: {}", ec.message()));
  }
  // Installed before the start lines, so an interrupt from then on drains the server.
  const auto main_ex = co_await asio::this_coro::executor;
  // Runs on the executor of the awaiting coroutine, while the connections are served on
  // `start.executor`.
  InterruptWatch interrupts(main_ex);
  err << start_banner(from_endpoint(local), names);
  err.flush();

  // A proxy bound to loopback (or published only on the host's loopback from a container) is for this machine
  // alone: a request naming another host came through a name that was made to resolve here.
  const bool local_only = local.address().is_loopback() || platform::env_flag_exact_one(kLocalHostsOnlyVariable);
  // The last use of the registry and the log here; the banner above needed only the copied names.
  server::Service router = router::build_router(std::move(registry), std::move(usage_log), start.executor,
                                                local_only ? router::HostRule::LocalOnly : router::HostRule::Any);
  const server::HttpLimits limits = server::http_limits_from_env();
  // One permit per allowed connection, shared with the listener.
  auto limiter = std::make_shared<runtime::AsyncSemaphore>(start.executor, limits.max_connections);
  server::ConnectionListener listener(std::move(*acceptor), limits.header_timeout, std::move(limiter));
  const server::ConnectionSettings settings = server::plain_connection_settings(limits.header_timeout);
  // Kept here as well as passed to serve_http, since the drain is requested through it later.
  auto handle = server::ServerHandle::create(start.executor);

  auto serving = server::serve_http(std::move(listener), server::mark_first_headers(std::move(router)), handle,
                                    settings);
  auto run = ServerRun::spawn(start.executor, std::move(serving));
  const CtrlCOutcome outcome = co_await shutdown_on_ctrl_c(*run, interrupts, err);
  if (outcome == CtrlCOutcome::Interrupted) {
    // Asks the server to stop, then waits for its task to end, so in-flight requests can finish
    // before this coroutine returns. When the server ended by itself there is nothing left to wait
    // for.
    handle->request_graceful_shutdown();
    co_await run->wait();
  }
  // Read only now that the run has finished on both paths; before that the result is still the
  // default success value.
  if (!run->result()) co_return std::unexpected(fmt::format("server failed: {}", run->result().error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::proxy::start
