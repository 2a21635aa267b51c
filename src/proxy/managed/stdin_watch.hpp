#pragma once
// The managed server lives as long as its parent keeps our standard input open.
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "proxy/server/server_handle.hpp"

namespace corvane::proxy::managed {

inline constexpr std::chrono::milliseconds kManagedDrainDeadline{2000};

// Reads and drops standard input (`fd`) until end of file or a read error, then starts a graceful shutdown with
// a 2 s drain deadline. A regular file or /dev/null (which the event loop cannot watch) is read on a thread of its
// own.
boost::asio::awaitable<void> watch_stdin_eof(std::shared_ptr<server::ServerHandle> handle, int fd = 0);

}  // namespace corvane::proxy::managed
