// A plain server for load tests: one I/O thread, keep-alive, GET /hello answers a fixed 200. Prints its port and
// serves until stdin closes. Run by bench/http_server.sh.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "proxy/server/serve.hpp"
#include "runtime/async_semaphore.hpp"

using namespace corvane::proxy::server;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  // Port 0, which atoi also gives for text that is not a number, lets the system pick a free port,
  // so the bound port is read back and printed below.
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  asio::io_context io(1);
  auto acceptor = bind_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port});
  if (!acceptor) {
    std::fprintf(stderr, "bind failed: %s\n", acceptor.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", acceptor->local_endpoint().port());
  // Stdout on a pipe is block-buffered, so without the flush a script waiting for the port would
  // see nothing while the server runs.
  std::fflush(stdout);
  auto limits = HttpLimits{};
  auto limiter = std::make_shared<corvane::runtime::AsyncSemaphore>(io.get_executor(), limits.max_connections);
  ConnectionListener listener(std::move(*acceptor), limits.header_timeout, limiter);
  auto handle = ServerHandle::create(io.get_executor());
  // Only the path is compared, so the method plays no part in this handler.
  Service hello = [](Request request) -> asio::awaitable<Response> {
    if (request.path() == "/hello") co_return Response::text(200, "hello, world\n");
    co_return Response::empty(404);
  };
  auto done = asio::co_spawn(io, serve_http(std::move(listener), mark_first_headers(hello), handle,
                                            plain_connection_settings(limits.header_timeout)),
                             asio::use_future);
  // getline blocks, so it runs on its own thread and leaves the I/O thread free. The lines read
  // are dropped; only the end of input asks for the shutdown.
  std::thread stdin_watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    handle->request_graceful_shutdown(std::chrono::milliseconds(100));
  });
  // Returns once the context has no work left. The join after it waits until stdin has ended too.
  io.run();
  stdin_watch.join();
  return 0;
}
