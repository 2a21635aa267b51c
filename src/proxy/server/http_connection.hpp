#pragma once
// One served connection: tells HTTP/2's connection preface from HTTP/1.1 by the first bytes, then serves HTTP/1.1
// requests through a `Service` (keep-alive, header limits, 100-continue, chunked streamed answers), or hands the
// connection to an HTTP/2 session that calls the same service.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/server/connection_io.hpp"
#include "proxy/server/request_parser.hpp"
#include "proxy/server/server_handle.hpp"
#include "proxy/server/service.hpp"

namespace corvane::proxy::server {

struct Http1Settings {
  bool keep_alive = true;
  std::size_t max_headers = 100;
  // Bounds the request head as well as the read buffer; a larger head is answered 431.
  std::size_t max_read_buffer = 65536;
  // From the start of waiting for a request (idle keep-alive time included) until its head is complete. Also the
  // longest wait for a byte of a request body, which must be complete within four times this after its head.
  std::chrono::milliseconds header_read_timeout{15000};
};

struct Http2Settings {
  std::uint32_t max_concurrent_streams = 128;
  // Counted as RFC 9113 does: name, value and 32 bytes per field. A larger request head is answered 431.
  std::uint32_t max_header_list_size = 65536;
  // A connection that has sent nothing for `keepalive_interval` is pinged, and closed when the answer does not
  // come within `keepalive_timeout`.
  std::chrono::milliseconds keepalive_interval{30000};
  std::chrono::milliseconds keepalive_timeout{10000};
  // Flow-control windows advertised for request bodies: they bound what is buffered of a stream's body and of all
  // bodies of the connection before the service reads them.
  std::uint32_t stream_window = 256 * 1024;
  std::uint32_t connection_window = 1024 * 1024;
  // The longest wait for a byte of a request body; the whole body must arrive within four times this after the
  // request's head.
  std::chrono::milliseconds body_idle_timeout{15000};
};

struct ConnectionSettings {
  Http1Settings http1;
  Http2Settings http2;
  // Off: every connection is HTTP/1.1, whatever its first bytes.
  bool http2_enabled = true;
  // A TLS connection that has not completed its handshake within this is closed without a response.
  std::chrono::milliseconds tls_handshake_timeout{2000};
};

class Http1Body;
class Http2Session;

class HttpConnection final : public ConnectionControl, public std::enable_shared_from_this<HttpConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  HttpConnection(GuardedConnection io, Service service, ConnectionSettings settings);
  ~HttpConnection() override;

  // Serves until the connection ends, then closes it. Must run on the connection's executor, which runs one job at a time.
  boost::asio::awaitable<void> run();

  // Both may be called from any thread. Graceful: take no further request, finish the one in progress, close
  // at once when idle. Drop: close the socket now.
  void shutdown_gracefully() override;
  void drop() override;

  boost::asio::any_io_executor executor() { return io_.stream().get_executor(); }

  // The task that runs run() must be spawned with this signal's slot bound to its completion handler, and the
  // signal kept until a handler after that completion: a client that leaves cancels the service call through it.
  const std::shared_ptr<boost::asio::cancellation_signal>& client_gone_signal() const { return client_gone_; }

 private:
  friend class Http1Body;
  friend class Http2Session;
  enum class Protocol { Http1, Http2, Closed };

  boost::asio::awaitable<bool> tls_handshake();
  boost::asio::awaitable<Protocol> detect_protocol(Clock::time_point deadline);
  boost::asio::awaitable<void> serve_http1(Clock::time_point first_head_deadline);
  // `response` belongs to the caller, which awaits the write at once.
  boost::asio::awaitable<bool> write_response(Response& response, int version, bool head_only, bool keep_alive);
  // Reads until the request head is parsed; the parser's error, or the read's.
  boost::asio::awaitable<boost::system::error_code> read_head_rest();
  boost::asio::awaitable<bool> write_status_only(unsigned status);
  // Writes out and empties head_; false when the write failed.
  boost::asio::awaitable<bool> flush_pending();
  // The part of flush_pending() that needs no wait: true when head_ went out whole, false when the write failed
  // (head_ is emptied either way), nothing when what is left of head_ waits for flush_pending().
  std::optional<bool> flush_now();
  // Writes what a plain socket takes at once and advances `buffers` past it: true when nothing is left, false
  // when the rest must be written asynchronously or the write failed (then `ec` is set).
  template <std::size_t N>
  bool write_now(std::array<boost::asio::const_buffer, N>& buffers, boost::system::error_code& ec);
  boost::asio::awaitable<BodyFrame> read_body_frame(Http1Body& body);
  // The whole body when the read buffer already holds it (see Http1Body::take_whole); else nothing, body untouched.
  std::optional<std::string> take_buffered_body(Http1Body& body);
  // The body reader's limit, which the declared sizes of the body's chunks may not pass.
  void limit_declared_body(std::uint64_t limit);
  // The parse step of Beast's read on the bytes already buffered, without its asynchronous round trip: false when
  // the parser needs more than the buffer holds (then Beast's read parses them again and reads on), else true
  // with the step's outcome in `ec`.
  bool parse_buffered(boost::system::error_code& ec);
  // Consumes the blank lines buffered ahead of a request line; true when the start of a request is buffered.
  bool skip_empty_lines();
  // The client watch beside a service call or a body pull, which the connection's task awaits directly: once the
  // client has gone (end of input or a reset), client_left_ is set and the awaited work is cancelled through
  // client_gone_. Bytes of a pipelined request are kept in the read buffer. Plain callbacks, so a request costs
  // no coroutine of its own for the watch.
  void watch_start();
  void watch_next();
  void watch_read(std::size_t room);
  void client_gone();
  // Ends the watch; true when a read of it is still in flight, which watch_drain() then awaits before the read
  // buffer is used again.
  bool watch_stop();
  boost::asio::awaitable<void> watch_drain();
  // The end of the adopted wait when it has not ended yet (else see arrival_): the socket is readable (no error),
  // or the error that ended the wait. No coroutine of its own.
  boost::asio::awaitable<std::tuple<boost::system::error_code>> next_arrival();
  void arrived(boost::system::error_code ec);
  boost::asio::awaitable<void> close(bool drain_input);
  // Deadlines are plain values checked by one watchdog timer per connection, so a request costs no timer
  // operation unless its deadline is earlier than the watchdog's next wake-up.
  void gate(std::optional<Clock::time_point> deadline);
  boost::asio::awaitable<void> watchdog(std::shared_ptr<HttpConnection> self);
  // Fails the body read in progress as timed out.
  void end_body_read();

  GuardedConnection io_;
  Service service_;
  ConnectionSettings settings_;
  std::shared_ptr<Http2Session> h2_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string head_;
  boost::asio::steady_timer watchdog_;
  enum class Watch : std::uint8_t { Off, Body, Idle, Waiting, Reading, Adopted };
  // Off; waiting for the request body's end (read_body_frame moves on); no room left to read into; waiting for
  // the socket to be readable; reading; the wait left running after a whole answer, as the wait for the next
  // request (see next_arrival).
  Watch watch_ = Watch::Off;
  // What the adopted wait ended with, when it ended before next_arrival() was waiting for it.
  std::optional<boost::system::error_code> arrival_;
  std::unique_ptr<boost::asio::any_completion_handler<void(boost::system::error_code)>> arrival_waiter_;
  bool client_left_ = false;
  std::uint64_t watch_round_ = 0;  // a completion of an earlier round belongs to a stopped watch
  boost::asio::cancellation_signal watch_cancel_;  // the watch's own socket operation
  char watch_peek_ = 0;  // where the watch's peek puts the byte it looks at
  // Woken when a stopped watch's read has completed.
  boost::asio::steady_timer watch_done_;
  std::shared_ptr<boost::asio::cancellation_signal> client_gone_ =
      std::make_shared<boost::asio::cancellation_signal>();
  bool write_at_once_ = false;  // a plain socket in non-blocking mode: writes are tried at once
  bool watchdog_running_ = false;
  bool finished_ = false;
  bool idle_ = false;
  bool graceful_ = false;
  bool dropped_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  // A request body is read within an idle and a total deadline from the end of its head; when one passes (or a
  // drain begins) the pending read is cancelled rather than the socket closed, so the 408 can still be written.
  Clock::time_point body_deadline_{};
  bool body_reading_ = false;
  bool body_timed_out_ = false;
};

}  // namespace corvane::proxy::server
