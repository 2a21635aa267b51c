#pragma once
// HTTP/2 by prior knowledge on a cleartext connection: a server session driven over the connection's own socket.
// Each request stream is served on a task of its own through the connection's `Service`; streamed answers are
// pulled from their source only when flow control lets the next frame go out, so a client that stops reading
// never makes the server buffer more than one frame per stream.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane::proxy::server {

class HttpConnection;

class Http2Session {
 public:
  // Takes over `connection` once its first bytes were recognised as the HTTP/2 preface (still in its read buffer).
  explicit Http2Session(HttpConnection& connection);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves until the connection ends, then waits for every stream task to finish. On the connection's executor.
  boost::asio::awaitable<void> run();

  // On the connection's executor. Graceful: GOAWAY, no new streams, close once the open ones are done. Drop: end
  // every stream now (the connection has closed the socket).
  void shutdown_gracefully();
  void drop();

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::proxy::server
