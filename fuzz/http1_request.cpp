// The server's reading of HTTP/1.1 requests (request line, header limits, chunked and length bodies, pipelining,
// 100-continue), and of anything else a client may open a connection with: the input is sent as a client's whole
// side of a connection to a real server on 127.0.0.1, in pieces cut at points taken from it. The service reads
// each body (within a limit) and echoes it. The server must end the connection once the client has finished, and
// what it wrote must read as well-formed HTTP/1.1 responses.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client/http1_wire.hpp"
#include "fuzz/support/fuzz.hpp"
#include "proxy/server/listener.hpp"
#include "proxy/server/serve.hpp"
#include "proxy/server/server_handle.hpp"
#include "proxy/server/service.hpp"
#include "runtime/async_semaphore.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane::proxy::server;
using namespace std::chrono_literals;

Service echo_service() {
  return [](Request request) -> asio::awaitable<Response> {
    constexpr std::size_t kLimit = 65536;
    auto body = co_await read_body(*request.body, kLimit);
    if (!body) co_return Response::text(body.error().kind == ReadBodyError::Kind::TooLarge ? 413 : 400, "");
    co_return Response::text(200, std::move(*body));
  };
}

// The client's side: sends the pieces, ends its half, reads until the server closes. Nothing when the server did
// not close within the time allowed.
std::optional<std::string> converse(std::uint16_t port, std::string_view input) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  CORVANE_FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CORVANE_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (const std::string_view piece : corvane::fuzz::pieces(input)) {
    // The server may close early (a refused head): the rest is not sent.
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char buf[16384];
  std::optional<std::string> out;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || errno == ECONNRESET) out = std::move(received);
    break;
  }
  ::close(fd);
  return out;
}

// Every response the server wrote is complete and well-formed.
void check_responses(std::string_view bytes) {
  while (!bytes.empty()) {
    corvane::client::http1::ResponseParser parser(false);
    std::string body;
    boost::system::error_code ec;
    const std::size_t taken = parser.feed(bytes, body, ec);
    CORVANE_FUZZ_CHECK(!ec);
    CORVANE_FUZZ_CHECK(parser.done());
    bytes.remove_prefix(taken);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = corvane::fuzz::as_text(data, size);
  asio::io_context io;
  auto ex = io.get_executor();
  auto acceptor = bind_listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
  CORVANE_FUZZ_CHECK(acceptor.has_value());
  const std::uint16_t port = acceptor->local_endpoint().port();
  auto limiter = std::make_shared<corvane::runtime::AsyncSemaphore>(ex, 16);
  ConnectionListener listener(std::move(*acceptor), 5000ms, limiter);
  auto handle = ServerHandle::create(ex);
  ConnectionSettings settings = plain_connection_settings(5000ms);
  // A small read buffer, so that the input can reach the head limits.
  settings.http1.max_read_buffer = 1024 + corvane::fuzz::fnv1a(input) % 4096;
  settings.http1.max_headers = 32;
  auto done = asio::co_spawn(ex, serve_http(std::move(listener), mark_first_headers(echo_service()), handle, settings),
                             asio::use_future);
  std::thread runner([&io] { io.run(); });

  const auto received = converse(port, input);
  handle->request_graceful_shutdown(1ms);
  CORVANE_FUZZ_CHECK(done.wait_for(60s) == std::future_status::ready);
  runner.join();

  CORVANE_FUZZ_CHECK(received.has_value());
  // HTTP/2 answers in frames, and a HEAD answer has a length but no body: those are not read here.
  if (!input.starts_with("PRI ") && input.find("HEAD") == std::string_view::npos) check_responses(*received);
  return 0;
}
