#pragma once
// `corvane proxy`: the local HTTP proxy, run until it stops.
#include <boost/asio/awaitable.hpp>

#include "cli/commands.hpp"

namespace corvane::cli {

// Runs the proxy with the command line's listen options; its error is printed with a line end and gives
// status 1.
boost::asio::awaitable<int> run_proxy_command(CommandContext context);

}  // namespace corvane::cli
