/*
 * Hands the command line's proxy options to the proxy runner, awaits it until it ends, and turns
 * its outcome into exit status 0 or 1.
 */
#include "cli/proxy_command.hpp"

#include <ostream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cli/listen_address.hpp"
#include "proxy/start/run_proxy.hpp"

namespace corvane::cli {

boost::asio::awaitable<int> run_proxy_command(CommandContext context) {
  proxy::start::ProxyStart start;
  const ProxyOptions options = context.command.proxy;
  start.managed = options.managed;
  // The resolver holds its own copy of the options, as it travels away with `start` when that is
  // moved.
  start.resolve_listen = [options](std::string_view host, std::uint16_t port) {
    return resolve_listen_addr(options, host, port);
  };
  start.executor = context.runtime;
  if (!start.executor) start.executor = co_await boost::asio::this_coro::executor;
  const auto outcome = co_await proxy::start::run_proxy(std::move(start), context.console.err);
  if (outcome) co_return 0;
  context.console.err << outcome.error() << '\n';
  context.console.err.flush();
  co_return 1;
}

}  // namespace corvane::cli
