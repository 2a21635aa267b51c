#include "proxy/managed/stdin_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/server/connection_io.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::proxy::managed {

namespace asio = boost::asio;

asio::awaitable<void> watch_stdin_eof(std::shared_ptr<server::ServerHandle> handle, int fd) {
  // A copy of the descriptor, so closing ours never closes the process's standard input.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    handle->request_graceful_shutdown(kManagedDrainDeadline);
    co_return;
  }
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  input.assign(own, ec);
  if (ec) {
    // epoll refuses regular files and /dev/null: those end soon anyway, read them on a thread.
    std::thread([own, handle] {
      std::array<char, 64> scratch;
      for (;;) {
        const ssize_t got = ::read(own, scratch.data(), scratch.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
      }
      ::close(own);
      handle->request_graceful_shutdown(kManagedDrainDeadline);
    }).detach();
    co_return;
  }
  std::array<char, 64> buffer;
  for (;;) {
    auto [read_ec, got] = co_await input.async_read_some(asio::buffer(buffer), server::kTuple);
    if (read_ec || got == 0) break;
  }
  handle->request_graceful_shutdown(kManagedDrainDeadline);
}

}  // namespace corvane::proxy::managed
