#include "proxy/server/http_connection.hpp"

// GCC 12 wrongly pairs the coroutine frame's operator delete with a different operator new when a frame is
// inlined into its caller.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>

#include "proxy/server/framing.hpp"
#include "proxy/server/http2_session.hpp"
#include "runtime/turn.hpp"

namespace corvane::proxy::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;

// HTTP/2 prior-knowledge clients open with this preface.
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kBodyFrameSize = 16384;
// Ready response bytes gathered before a write; larger frames are written without a copy.
constexpr std::size_t kPendingWriteBytes = 65536;
// How many frames of a streamed body are written as soon as the source has no other at hand.
constexpr std::size_t kEarlyFrames = 3;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A head line of `pieces` and CRLF, written into `out` at once: one growth and a copy per piece instead of an
// append apiece. (Not resize_and_overwrite: GCC 12's loses the text already there when it grows the buffer.)
void append_line(std::string& out, std::initializer_list<std::string_view> pieces) {
  std::size_t size = 2;
  for (const std::string_view piece : pieces) size += piece.size();
  const std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  }
  p[0] = '\r';
  p[1] = '\n';
}

void append_status_line(std::string& out, int version, unsigned status) {
  if (status == 200 && version != 10) {
    out += "HTTP/1.1 200 OK\r\n";  // the usual line, as the general path below writes it
    return;
  }
  char digits[16];
  const auto written = std::to_chars(digits, digits + sizeof digits, status);
  std::string_view reason;
  if (auto known = http::int_to_status(status); known != http::status::unknown) {
    const auto text = http::obsolete_reason(known);
    reason = std::string_view(text.data(), text.size());
  }
  append_line(out, {version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ",
                    std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)), " ", reason});
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  append_line(out, {name, ": ", value});
}

// The status line and the service's own fields (less the framing ones the connection writes) into `out`, checking
// each field as it goes: false at the first status or field that cannot go on the wire, `out` then partly
// written. `has_date` tells whether the service set a date.
bool append_service_head(std::string& out, const Response& response, int version, bool& has_date) {
  if (response.status < 200 || response.status > 999) return false;
  append_status_line(out, version, response.status);
  for (const auto& field : response.headers) {
    if (!valid_header_name(field.name) || !valid_header_value(field.value)) return false;
    if (is_connection_header(field.name)) continue;
    if (field.name == "date") has_date = true;
    append_field(out, field.name, field.value);
  }
  return true;
}

// "<size in lower-case hex>\r\n" into `out` (room for 16 digits and CRLF); its length.
std::size_t chunk_size_line(char (&out)[20], std::size_t size) {
  constexpr char kDigits[] = "0123456789abcdef";
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = kDigits[size & 0xF];
    size >>= 4;
  } while (size != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\r';
  out[n + 1] = '\n';
  return n + 2;
}

// Advances `buffers` past their first `n` bytes.
template <std::size_t N>
void drop_front(std::array<asio::const_buffer, N>& buffers, std::size_t n) {
  for (auto& buffer : buffers) {
    const std::size_t k = std::min(n, buffer.size());
    buffer += k;
    n -= k;
  }
}

// The frame the source has at hand; what it threw is its failure. Built where the caller keeps it.
std::optional<BodyFrame> ready_frame_of(BodySource& source) {
  try {
    return source.ready_frame();
  } catch (const std::exception& e) {
    return BodyFrame(std::unexpected(BodyError{e.what()}));
  }
}

bool is_parse_error(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer && ec != http::error::short_read;
}

// The request's framing is one the body parser reads exactly as the client meant it: a Transfer-Encoding must end
// in "chunked" (anything else leaves the body's end unknown, so its bytes could be taken for another request), and
// an HTTP/1.1 request names exactly one Host; else 400. A coding before the final "chunked" ("gzip, chunked") is
// one this server does not decode: 501, rather than taking the coded bytes for the body. 0 when acceptable.
unsigned framing_refusal(const RequestParser& parser) {
  std::string_view last_coding;
  std::size_t codings = 0;
  bool chunked_before_last = false;
  std::size_t hosts = 0;
  for (const auto& field : parser.headers()) {
    if (field.name == "host") ++hosts;
    if (field.name != "transfer-encoding") continue;
    std::string_view value = field.value;
    while (!value.empty()) {
      auto comma = value.find(',');
      auto item = value.substr(0, comma);
      auto first = item.find_first_not_of(" \t");
      auto last = item.find_last_not_of(" \t");
      if (first != std::string_view::npos) {
        if (codings > 0 && json::ascii_iequals(last_coding, "chunked")) chunked_before_last = true;
        last_coding = item.substr(first, last - first + 1);
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (codings > 0) {
    if (!json::ascii_iequals(last_coding, "chunked") || !parser.chunked() || chunked_before_last) return 400;
    if (codings > 1) return 501;
  }
  if (parser.version() >= 11 && hosts != 1) return 400;
  return 0;
}

// Whether `data` holds a line feed without its carriage return; `before` is the byte that preceded it.
bool has_bare_line_feed(std::string_view data, char before) {
  for (std::size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if ((at == 0 ? before : data[at - 1]) != '\r') return true;
  }
  return false;
}

// The authority and the rest of an absolute-form target ("http://host:port/path?query"); nothing for another form.
std::optional<std::pair<std::string_view, std::string_view>> absolute_form(std::string_view target) {
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : target.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  auto rest = target.substr(scheme_end + 3);
  auto path = std::min(rest.find_first_of("/?"), rest.size());
  return std::pair{rest.substr(0, path), rest.substr(path)};
}

// An absolute-form target is routed by its path and query.
std::string origin_form(std::string_view rest) {
  if (rest.empty()) return "/";
  if (rest.front() == '?') return "/" + std::string(rest);
  return std::string(rest);
}

// Why a request body's bytes cannot be read on: its framing over the reader's limit or broken, else the transport.
BodyError body_read_error(const boost::system::error_code& ec) {
  BodyError error{ec.message()};
  error.too_large = ec == http::error::body_limit;
  error.malformed = ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension;
  return error;
}

}  // namespace

class Http1Body final : public RequestBody {
 public:
  Http1Body(HttpConnection* connection, bool expect_continue, std::optional<std::uint64_t> length)
      : connection_(connection), expect_continue_(expect_continue), length_(length) {}

  // No coroutine of its own while the body is readable: the connection's read is the awaitable (and marks the
  // end when it reaches it).
  awaitable<BodyFrame> next() override {
    if (finished_ || !connection_) return settled(finished_);
    started_ = true;
    return connection_->read_body_frame(*this);
  }
  std::optional<std::uint64_t> length_hint() const override { return length_; }
  bool finished() const override { return finished_; }
  std::optional<std::string> take_whole() override {
    if (finished_ || !connection_) return std::nullopt;
    return connection_->take_buffered_body(*this);
  }

  void detach() { connection_ = nullptr; }
  bool expect_continue() const { return expect_continue_; }
  void mark_finished() { finished_ = true; }
  void limit_declared(std::uint64_t limit) override {
    // Beast's limit counts from where it is set: only a body not yet read takes it.
    if (!started_ && !finished_ && connection_) connection_->limit_declared_body(limit);
  }

 private:
  static awaitable<BodyFrame> settled(bool finished) {
    if (finished) co_return std::nullopt;
    co_return std::unexpected(BodyError{"request body is no longer readable"});
  }

  HttpConnection* connection_;
  bool expect_continue_;
  bool started_ = false;
  bool finished_ = false;
  std::optional<std::uint64_t> length_;
};

HttpConnection::HttpConnection(GuardedConnection io, Service service, ConnectionSettings settings)
    : io_(std::move(io)),
      service_(std::move(service)),
      settings_(settings),
      buffer_(settings.http1.max_read_buffer),
      watchdog_(io_.stream().get_executor()),
      watch_done_(io_.stream().get_executor()) {}

void HttpConnection::gate(std::optional<Clock::time_point> deadline) {
  io_.gate(deadline);
  auto effective = io_.deadline();
  if (!effective) return;
  if (!watchdog_running_) {
    watchdog_running_ = true;
    watchdog_.expires_at(*effective);
    asio::co_spawn(executor(), watchdog(shared_from_this()), asio::detached);
  } else if (*effective < watchdog_.expiry()) {
    watchdog_.expires_at(*effective);  // wakes the watchdog, which waits again for the new time
  }
}

awaitable<void> HttpConnection::watchdog(std::shared_ptr<HttpConnection> keep_alive) {
  (void)keep_alive;  // the connection outlives its watchdog
  for (;;) {
    auto [ec] = co_await watchdog_.async_wait(kTuple);
    if (finished_) break;
    if (!ec || watchdog_.expiry() <= Clock::now()) {
      auto deadline = io_.deadline();
      if (deadline && *deadline <= Clock::now() && body_reading_) {
        // A body read that timed out fails alone: the connection still answers it.
        end_body_read();
        watchdog_.expires_at(Clock::time_point::max());
        continue;
      }
      if (deadline && *deadline <= Clock::now()) {
        // Timed out: the pending operation fails and the connection ends without another byte.
        boost::system::error_code ignored;
        io_.stream().close(ignored);
        break;
      }
      watchdog_.expires_at(deadline ? *deadline : Clock::time_point::max());
    }
  }
  watchdog_running_ = false;
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::shutdown_gracefully() {
  asio::post(executor(), [self = shared_from_this()] {
    self->graceful_ = true;
    if (self->h2_) {
      self->h2_->shutdown_gracefully();
      return;
    }
    // A body still arriving is not waited for.
    if (self->body_reading_) self->end_body_read();
    // Waiting for a request (even a partly received head) counts as idle: close now.
    if (self->idle_) {
      boost::system::error_code ec;
      self->io_.stream().cancel(ec);
    }
  });
}

void HttpConnection::end_body_read() {
  body_timed_out_ = true;
  io_.gate(std::nullopt);
  boost::system::error_code ignored;
  io_.stream().cancel(ignored);
}

void HttpConnection::drop() {
  asio::post(executor(), [self = shared_from_this()] {
    self->dropped_ = true;
    self->graceful_ = true;
    boost::system::error_code ec;
    self->io_.stream().close(ec);
    if (self->h2_) self->h2_->drop();
  });
}

awaitable<void> HttpConnection::run() {
  auto self = shared_from_this();
  Protocol protocol = Protocol::Closed;
  try {
    const bool ready = !io_.stream().is_tls() || co_await tls_handshake();
    auto head_deadline = Clock::now() + settings_.http1.header_read_timeout;
    if (ready) protocol = co_await detect_protocol(head_deadline);
    if (protocol == Protocol::Http1) {
      co_await serve_http1(head_deadline);
    } else if (protocol == Protocol::Http2) {
      // The session takes the connection with what detection has buffered (the preface, perhaps more). A shutdown
      // notice posted before this point has set graceful_, which the session honours at start.
      h2_ = std::make_shared<Http2Session>(*this);
      co_await h2_->run();
    }
  } catch (const std::exception&) {
    // A failure inside a connection ends that connection only.
  }
  if (protocol != Protocol::Http1) {
    boost::system::error_code ec;
    io_.stream().close(ec);
  }
  finished_ = true;
  watchdog_.cancel();
  h2_.reset();
  io_.release_permit();
}

awaitable<bool> HttpConnection::tls_handshake() {
  if (graceful_) co_return false;
  idle_ = true;
  gate(Clock::now() + settings_.tls_handshake_timeout);
  auto [ec] = co_await io_.stream().tls().async_handshake(asio::ssl::stream_base::server, kTuple);
  idle_ = false;
  // A failed or late handshake (the watchdog closed the socket) ends the connection without a response.
  co_return !ec && !graceful_;
}

awaitable<HttpConnection::Protocol> HttpConnection::detect_protocol(Clock::time_point deadline) {
  if (!settings_.http2_enabled) co_return Protocol::Http1;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    auto n = std::min(data.size(), kH2Preface.size());
    if (data.substr(0, n) != kH2Preface.substr(0, n)) co_return Protocol::Http1;
    if (n == kH2Preface.size()) co_return Protocol::Http2;
    if (graceful_) co_return Protocol::Closed;
    idle_ = true;
    gate(deadline);
    const auto space = buffer_.prepare(4096);
    auto [ec, got] = co_await io_.stream().async_read_some(space, kTuple);
    idle_ = false;
    // End of input, a reset, the first-headers deadline or a shutdown: close without writing anything.
    if (ec) co_return Protocol::Closed;
    buffer_.commit(got);
  }
}

awaitable<void> HttpConnection::serve_http1(Clock::time_point head_deadline) {
  bool drain_input = false;
  if (!io_.stream().is_tls()) {
    // Synchronous operations on the socket then fail rather than wait; asynchronous ones are not affected.
    boost::system::error_code ec;
    io_.stream().socket().non_blocking(true, ec);
    write_at_once_ = !ec;
  }
  for (bool first = true;; first = false) {
    if (graceful_) break;
    if (!first) head_deadline = Clock::now() + settings_.http1.header_read_timeout;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings_.http1.max_read_buffer, UINT32_MAX)));
    parser_->body_limit(boost::none);
    continue_sent_ = false;
    body_failed_ = false;

    idle_ = true;
    gate(head_deadline);
    if (skip_empty_lines()) {
      // The next request came while the last one was served: the watch read it, and its wait is not needed.
      watch_stop();
      arrival_.reset();
    } else if (watch_ == Watch::Adopted || arrival_) {
      // The watch of the last request still waits on the socket: its end tells that the next request has come, and
      // its bytes are taken at once, with no read of their own to arm.
      boost::system::error_code arrival;
      if (arrival_) {
        arrival = *arrival_;
        arrival_.reset();
      } else {
        auto waiting = next_arrival();
        auto [ec] = co_await std::move(waiting);
        arrival = ec;
      }
      if (arrival) {
        idle_ = false;
        break;
      }
      boost::system::error_code read_ec;
      const std::size_t got = io_.stream().socket().read_some(buffer_.prepare(4096), read_ec);
      if (read_ec && read_ec != asio::error::would_block) {
        idle_ = false;
        break;
      }
      buffer_.commit(got);
    }
    // Read here rather than in a coroutine of its own: most requests find nothing buffered yet.
    bool started = false;
    for (;;) {
      if (skip_empty_lines()) {
        started = true;
        break;
      }
      if (graceful_) break;
      const auto space = buffer_.prepare(4096);
      auto [read_ec, got] = co_await io_.stream().async_read_some(space, kTuple);
      if (read_ec) break;
      buffer_.commit(got);
    }
    if (!started) {
      idle_ = false;
      break;
    }
    boost::system::error_code ec;
    if (!parse_buffered(ec) || (!ec && !parser_->is_header_done())) {
      ec = co_await read_head_rest();
    }
    idle_ = false;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await write_status_only(431);
        drain_input = true;
      } else if (is_parse_error(ec)) {
        co_await write_status_only(400);
        drain_input = true;
      }
      break;
    }

    gate(std::nullopt);  // the head deadline is over; a long service call is not a slow client
    body_deadline_ = Clock::now() + 4 * settings_.http1.header_read_timeout;
    body_timed_out_ = false;
    auto& parser = *parser_;
    if (parser.headers().size() > settings_.http1.max_headers) {
      co_await write_status_only(431);
      drain_input = true;
      break;
    }
    if (const unsigned refusal = framing_refusal(*parser_); refusal != 0) {
      // Where this request ends is unknown: answer it and read nothing more as a request.
      co_await write_status_only(refusal);
      drain_input = true;
      break;
    }

    Request request;
    request.method = parser.method_string();
    request.version = parser.version();
    request.headers = std::move(parser.headers());
    if (const auto absolute = absolute_form(parser.target())) {
      request.target = origin_form(absolute->second);
      // The host an absolute-form target names is the request's host, whatever Host says (RFC 9112 section 3.2.2).
      request.headers.set("host", absolute->first);
    } else {
      request.target = std::move(parser.target());  // the parser is done with it
    }
    request.connection = io_.info();
    // The connection's task takes its cancellation from this signal (see client_gone_signal()).
    request.connection.call_cancel = client_gone_.get();
    bool expect_continue =
        request.version >= 11 && json::ascii_iequals(request.headers.get("expect").value_or(""), "100-continue");
    std::optional<std::uint64_t> length;
    if (auto declared = parser.content_length()) length = *declared;
    auto body = std::make_shared<Http1Body>(this, expect_continue, length);
    request.body = body;

    const int version = request.version;
    const bool head_only = parser.method() == http::verb::head;
    // As the first Connection field says: "close" ends an HTTP/1.1 connection, "keep-alive" keeps an HTTP/1.0 one.
    const auto connection = request.headers.get("connection");
    const bool client_keep_alive = version >= 11 ? !(connection && http::token_list{*connection}.exists("close"))
                                                 : connection && http::token_list{*connection}.exists("keep-alive");

    Response response;
    bool service_failed = false;
    try {
      // The socket is watched while the service runs, so a client that leaves ends the call at once.
      auto call = service_(std::move(request));
      watch_start();
      response = co_await std::move(call);
    } catch (const std::exception&) {
      service_failed = true;
    }
    // Whatever the call gave after the client had gone does not count.
    const bool client_left = client_left_;
    if (client_left) co_await asio::this_coro::reset_cancellation_state();
    // The watch's wait is left running, as the wait for the next request: that saves cancelling it and arming
    // another. Should the answer's body make the writer wait, the same wait watches the client meanwhile.
    if (watch_ == Watch::Waiting && write_at_once_ && !service_failed && !client_left) {
      watch_ = Watch::Adopted;
    } else if (watch_stop()) {
      co_await watch_drain();
    }
    body->detach();
    if (client_left || dropped_) break;
    if (service_failed) response = Response::empty(500);

    const bool body_complete = parser_->is_done() && !body_failed_;
    const bool keep_alive =
        settings_.http1.keep_alive && client_keep_alive && body_complete && !graceful_ && !service_failed;
    auto writing = write_response(response, version, head_only, keep_alive);
    const bool reusable = co_await std::move(writing);
    if (!reusable) {
      drain_input = !body_complete && !body_failed_;
      break;
    }
  }
  co_await close(drain_input);
}

awaitable<boost::system::error_code> HttpConnection::read_head_rest() {
  // The parser looks for the head's end as CR LF CR LF before it reads the head again, so a head whose lines
  // end in a bare LF would wait for more bytes until its deadline; the bytes alone decide, as they do when the
  // head arrives in one piece. Every byte buffered while the head is incomplete belongs to the head.
  const auto buffered = [this] {
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  };
  if (has_bare_line_feed(buffered(), '\n')) co_return make_error_code(http::error::bad_line_ending);
  for (;;) {
    const std::size_t before = buffer_.size();
    if (before >= buffer_.max_size()) co_return make_error_code(http::error::buffer_overflow);
    const char last = before > 0 ? buffered().back() : '\n';
    const auto space = buffer_.prepare(std::min<std::size_t>(4096, buffer_.max_size() - before));
    auto [read_ec, got] = co_await io_.stream().async_read_some(space, kTuple);
    if (read_ec) co_return read_ec == asio::error::eof ? make_error_code(http::error::end_of_stream) : read_ec;
    buffer_.commit(got);
    const bool bare = has_bare_line_feed(buffered().substr(before), last);
    boost::system::error_code ec;
    if (parse_buffered(ec) && (ec || parser_->is_header_done())) co_return ec;
    if (bare) co_return make_error_code(http::error::bad_line_ending);
  }
}

awaitable<bool> HttpConnection::write_status_only(unsigned status) {
  head_.clear();
  append_status_line(head_, 11, status);
  append_field(head_, "content-length", "0");
  append_field(head_, "connection", "close");
  append_field(head_, "date", http_date());
  head_ += "\r\n";
  gate(std::nullopt);
  auto [ec, n] = co_await asio::async_write(io_.stream(), asio::buffer(head_), kTuple);
  co_return !ec;
}

awaitable<bool> HttpConnection::write_response(Response& response, int version, bool head_only, bool keep_alive) {
  // Every field is checked as it is written: a malformed head is never put on the wire.
  head_.clear();
  bool has_date = false;
  if (!append_service_head(head_, response, version, has_date)) {
    response = Response::empty(500);
    keep_alive = false;
    head_.clear();
    has_date = false;
    append_service_head(head_, response, version, has_date);
  }

  auto* source = std::get_if<std::unique_ptr<BodySource>>(&response.body);
  const bool streamed = source != nullptr;
  const unsigned status = response.status;
  const bool bodiless = status == 204 || status == 304;
  if (streamed && version < 11 && !bodiless && !head_only) keep_alive = false;  // the end is marked by closing

  if (!has_date) append_field(head_, "date", http_date());
  if (!bodiless) {
    if (!streamed) {
      append_field(head_, "content-length", std::to_string(std::get<std::string>(response.body).size()));
    } else if (version >= 11) {
      append_field(head_, "transfer-encoding", "chunked");
    }
  }
  if (!keep_alive) {
    append_field(head_, "connection", "close");
  } else if (version == 10) {
    append_field(head_, "connection", "keep-alive");
  }
  head_ += "\r\n";

  gate(std::nullopt);
  if (!streamed) {
    const auto& body = std::get<std::string>(response.body);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body)};
    if (head_only || bodiless) buffers[1] = asio::const_buffer();
    boost::system::error_code ec;
    if (!write_now(buffers, ec) && !ec) {
      auto [write_ec, n] = co_await asio::async_write(io_.stream(), buffers, kTuple);
      ec = write_ec;
    }
    co_return !ec && keep_alive;
  }

  if (head_only || bodiless) {
    const bool written = co_await flush_pending();
    co_return written && keep_alive;
  }

  // head_ now gathers what is ready to go out: the head, then the frames the source has at hand. It is written
  // before any wait for the source, so a client never waits on bytes that are ready, and a whole answer goes
  // out in one write.
  const bool chunked = version >= 11;
  // A source that has nothing at hand is often fed by a task queued on this same thread (the upstream relay):
  // one turn of the loop lets it hand over what it has, which costs far less than a wait with the client watched.
  // The first frames go out before that turn, so the first token is never held back behind the rest; later
  // frames that come in the same burst go out together.
  std::size_t frames = 0;
  for (;;) {
    // The frame to write, held where the source handed it over; left empty only by a failure.
    std::optional<BodyFrame> frame = ready_frame_of(**source);
    bool client_left = false;
    try {
      if (!frame) {
        if (frames <= kEarlyFrames) {
          std::optional<bool> flushed = flush_now();
          if (!flushed) flushed = co_await flush_pending();
          if (!*flushed) co_return false;
        }
        auto turn = runtime::yield_turn();
        co_await std::move(turn);
        frame = (*source)->ready_frame();
      }
      if (!frame) {
        std::optional<bool> flushed = flush_now();
        if (!flushed) flushed = co_await flush_pending();
        if (!*flushed) co_return false;
        auto pull = (*source)->next();
        if (watch_ == Watch::Adopted) {
          client_left_ = false;
          watch_ = Watch::Waiting;  // the wait still running watches the client again
        } else {
          watch_start();
        }
        try {
          BodyFrame pulled = co_await std::move(pull);
          frame.emplace(std::move(pulled));
        } catch (const std::exception& e) {
          frame.emplace(std::unexpected(BodyError{e.what()}));
        }
        client_left = client_left_;
        if (client_left) co_await asio::this_coro::reset_cancellation_state();
        if (watch_ == Watch::Waiting && write_at_once_ && !arrival_ && !client_left) {
          // The wait goes on, as after the service call: it watches the client at the next pull and is the wait
          // for the next request, which saves cancelling it and arming another (a read that finds nothing, and a
          // turn for the cancelled wait's completion).
          watch_ = Watch::Adopted;
        } else if (watch_stop()) {
          co_await watch_drain();
        }
      }
    } catch (const std::exception& e) {
      frame.emplace(std::unexpected(BodyError{e.what()}));
    }
    if (client_left) {
      source->reset();  // what the body holds goes now, not when the connection's task ends
      co_return false;
    }
    if (dropped_) co_return false;
    if (!frame || !*frame) {
      // A failed body ends the connection without the terminating chunk, so the client sees a cut answer.
      co_await flush_pending();
      co_return false;
    }
    if (!**frame) break;
    const std::string& bytes = ***frame;
    if (bytes.empty()) continue;  // an empty chunk would end the body
    ++frames;
    char size_line[20];
    const std::size_t size_len = chunked ? chunk_size_line(size_line, bytes.size()) : 0;
    const std::string_view trailer = chunked ? std::string_view("\r\n", 2) : std::string_view();
    if (bytes.size() >= kPendingWriteBytes) {
      // Large frames are not copied: they go out behind what is pending.
      gate(std::nullopt);
      std::array<asio::const_buffer, 4> buffers{asio::buffer(head_), asio::buffer(size_line, size_len),
                                                asio::buffer(bytes), asio::buffer(trailer)};
      boost::system::error_code ec;
      if (!write_now(buffers, ec) && !ec) {
        auto [write_ec, n] = co_await asio::async_write(io_.stream(), buffers, kTuple);
        ec = write_ec;
      }
      head_.clear();
      if (ec) co_return false;
      continue;
    }
    head_.append(size_line, size_len);
    head_ += bytes;
    head_ += trailer;
    if (head_.size() >= kPendingWriteBytes) {
      const bool flushed = co_await flush_pending();
      if (!flushed) co_return false;
    }
  }
  if (chunked) head_ += "0\r\n\r\n";
  std::optional<bool> flushed = flush_now();
  if (!flushed) flushed = co_await flush_pending();
  co_return *flushed && keep_alive;
}

std::optional<bool> HttpConnection::flush_now() {
  if (head_.empty()) return true;
  gate(std::nullopt);
  std::array<asio::const_buffer, 1> buffers{asio::buffer(head_)};
  boost::system::error_code ec;
  const bool written = write_now(buffers, ec);
  if (written || ec) {
    head_.clear();
    return written;
  }
  head_.erase(0, head_.size() - buffers[0].size());  // what went out already is not written again
  return std::nullopt;
}

awaitable<bool> HttpConnection::flush_pending() {
  if (auto decided = flush_now()) co_return *decided;
  auto [ec, n] = co_await asio::async_write(io_.stream(), asio::buffer(head_), kTuple);
  head_.clear();
  co_return !ec;
}

template <std::size_t N>
bool HttpConnection::write_now(std::array<asio::const_buffer, N>& buffers, boost::system::error_code& ec) {
  ec = {};
  if (!write_at_once_) return false;
  // A plain socket takes at once what fits its send buffer; only the rest waits for an asynchronous write.
  const std::size_t n = io_.stream().socket().write_some(buffers, ec);
  if (ec == asio::error::would_block) ec = {};
  if (ec) return false;
  drop_front(buffers, n);
  return asio::buffer_size(buffers) == 0;
}

awaitable<BodyFrame> HttpConnection::read_body_frame(Http1Body& body) {
  auto& parser = *parser_;
  if (parser.is_done()) {
    body.mark_finished();
    co_return std::nullopt;
  }
  if (body_failed_ || dropped_) co_return std::unexpected(BodyError{"request body read failed"});
  if (body.expect_continue() && !continue_sent_) {
    // The client waits for this before sending the body; only sent when the body is actually wanted.
    continue_sent_ = true;
    gate(std::nullopt);
    auto [ec, n] = co_await asio::async_write(io_.stream(), asio::buffer(kContinue), kTuple);
    if (ec) {
      body_failed_ = true;
      co_return std::unexpected(BodyError{ec.message()});
    }
  }
  // No larger than what the declared length leaves, and not zeroed: only the bytes read are kept.
  std::size_t frame_size = kBodyFrameSize;
  if (const auto remaining = parser.content_length_remaining(); remaining && *remaining > 0)
    frame_size = static_cast<std::size_t>(std::min<std::uint64_t>(*remaining, kBodyFrameSize));
  std::string frame;
  // The size asked for, not the count passed in: GCC 12 can pass the grown capacity there.
  frame.resize_and_overwrite(frame_size, [frame_size](char*, std::size_t) { return frame_size; });
  for (;;) {
    parser.body_room(frame.data(), frame.size());
    gate(std::nullopt);
    boost::system::error_code ec;
    if (!parse_buffered(ec)) {
      const auto now = Clock::now();
      if (graceful_ || body_timed_out_ || now >= body_deadline_) {
        body_failed_ = true;
        co_return std::unexpected(BodyError{"request body timed out", true});
      }
      const std::size_t room = std::min(buffer_.max_size() - buffer_.size(), kBodyFrameSize);
      if (room == 0) {
        // A line that fills the read buffer without ending (a chunk extension, a trailer).
        ec = http::error::buffer_overflow;
      } else {
        body_reading_ = true;
        gate(std::min(now + settings_.http1.header_read_timeout, body_deadline_));
        // Read here rather than by Beast's reader, so that every byte is parsed through parse_buffered's checks.
        const auto space = buffer_.prepare(room);
        auto [read_ec, n] = co_await io_.stream().async_read_some(space, kTuple);
        body_reading_ = false;
        gate(std::nullopt);
        if (read_ec && body_timed_out_) {
          body_failed_ = true;
          co_return std::unexpected(BodyError{"request body timed out", true});
        }
        ec = read_ec;
        if (!ec) {
          buffer_.commit(n);
          if (!parse_buffered(ec)) ec = {};  // more to come: read again
        }
      }
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      body_failed_ = true;
      co_return std::unexpected(body_read_error(ec));
    }
    if (parser.is_done() && watch_ == Watch::Body) watch_next();  // the socket is the watch's now
    std::size_t got = frame.size() - parser.body_room_left();
    if (got > 0) {
      frame.resize(got);
      co_return std::move(frame);
    }
    if (parser.is_done()) {
      body.mark_finished();
      co_return std::nullopt;
    }
  }
}

std::optional<std::string> HttpConnection::take_buffered_body(Http1Body& body) {
  auto& parser = *parser_;
  // Only a body of declared length, untouched, that the read buffer holds whole, and that no "100 Continue" has to
  // be sent for first: what read_body_frame would give in frames, parsed here at once.
  if (body_failed_ || dropped_ || (body.expect_continue() && !continue_sent_)) return std::nullopt;
  const auto remaining = parser.content_length_remaining();
  if (!remaining || parser.content_length() != remaining || *remaining > buffer_.size()) return std::nullopt;
  std::string whole;
  if (*remaining > 0) {
    const auto size = static_cast<std::size_t>(*remaining);
    whole.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    parser.body_room(whole.data(), whole.size());
    boost::system::error_code ec;
    if (!parse_buffered(ec) || ec || parser.body_room_left() != 0 || !parser.is_done()) {
      // Not reached for a buffered body of declared length; the read fails as a body read would.
      body_failed_ = true;
      parser.body_room(nullptr, 0);
      return std::nullopt;
    }
    parser.body_room(nullptr, 0);
  }
  if (!parser.is_done()) return std::nullopt;
  if (watch_ == Watch::Body) watch_next();  // the socket is the watch's now
  body.mark_finished();
  return whole;
}

void HttpConnection::limit_declared_body(std::uint64_t limit) {
  // Beast weighs every chunk size against what is left of it before any of the chunk's bytes.
  if (parser_) parser_->body_limit(limit);
}

bool HttpConnection::parse_buffered(boost::system::error_code& ec) {
  if (buffer_.size() == 0) return false;
  ec = {};
  if (parser_->chunk_size_too_long(
          std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()))) {
    ec = http::error::bad_chunk;
    return true;
  }
  const std::size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  return ec != http::error::need_more;
}

bool HttpConnection::skip_empty_lines() {
  // Blank lines before a request line are not part of any request (a client may send one after a body).
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (data.starts_with("\r\n")) {
      buffer_.consume(2);
      continue;
    }
    if (data.starts_with("\n")) {
      buffer_.consume(1);
      continue;
    }
    return !data.empty() && data != "\r";
  }
}

void HttpConnection::watch_start() {
  client_left_ = false;
  watch_next();
}

void HttpConnection::watch_next() {
  if (!parser_->is_done()) {
    // The service may still read the body; the socket is its until the body is complete.
    watch_ = Watch::Body;
    return;
  }
  // Bytes of a next request are kept for it, within the read buffer's limit; past that nothing is read and the
  // client's leaving is noticed only at the next write.
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) {
    watch_ = Watch::Idle;
    return;
  }
  if (io_.stream().is_tls()) {
    // Bytes may already wait in the TLS layer, which only a read finds.
    watch_read(room);
    return;
  }
  // A plain socket is read only once it is readable: a read attempted at once would fail on nearly every request.
  // The wait is a one-byte peek, which takes nothing from the socket: after a whole answer it is left running as
  // the wait for the next request (see serve_http1). A peek that finds the end of input has seen the client go.
  watch_ = Watch::Waiting;
  auto readable = [self = shared_from_this(), round = watch_round_](boost::system::error_code ec, std::size_t) {
    if (round != self->watch_round_) return;  // stopped
    if (self->watch_ == Watch::Adopted) {
      self->arrived(ec);
      return;
    }
    if (ec) {
      self->client_gone();
      return;
    }
    self->watch_read(self->buffer_.max_size() - self->buffer_.size());
  };
  io_.stream().socket().async_receive(asio::buffer(&watch_peek_, 1), asio::socket_base::message_peek,
                                      asio::bind_cancellation_slot(watch_cancel_.slot(), std::move(readable)));
}

void HttpConnection::watch_read(std::size_t room) {
  watch_ = Watch::Reading;
  auto read = [self = shared_from_this(), round = watch_round_](boost::system::error_code ec, std::size_t got) {
    self->buffer_.commit(got);
    if (round != self->watch_round_) {
      self->watch_ = Watch::Off;
      self->watch_done_.cancel();
      return;
    }
    // End of input or a reset: the client has gone. A client that only shut its sending side looks the same from
    // here, so it is treated the same way.
    if (ec) {
      self->client_gone();
      return;
    }
    self->watch_next();
  };
  io_.stream().async_read_some(buffer_.prepare(std::min<std::size_t>(room, 4096)),
                               asio::bind_cancellation_slot(watch_cancel_.slot(), std::move(read)));
}

void HttpConnection::client_gone() {
  watch_ = Watch::Off;
  client_left_ = true;
  client_gone_->emit(asio::cancellation_type::all);
}

bool HttpConnection::watch_stop() {
  ++watch_round_;
  switch (watch_) {
    case Watch::Waiting:
    case Watch::Adopted:
      watch_cancel_.emit(asio::cancellation_type::all);
      watch_ = Watch::Off;
      return false;
    case Watch::Reading:
      watch_cancel_.emit(asio::cancellation_type::all);
      return true;
    default:
      watch_ = Watch::Off;
      return false;
  }
}

void HttpConnection::arrived(boost::system::error_code ec) {
  watch_ = Watch::Off;
  if (!arrival_waiter_) {
    arrival_ = ec;
    return;
  }
  // Called only from the watch's completion, which runs on the connection's executor: the waiting task resumes
  // here, as a dispatch to that executor would run it.
  auto waiter = std::move(arrival_waiter_);
  std::move(*waiter)(ec);
}

awaitable<std::tuple<boost::system::error_code>> HttpConnection::next_arrival() {
  return asio::async_initiate<decltype(kTuple), void(boost::system::error_code)>(
      [this](auto handler) {
        arrival_waiter_ =
            std::make_unique<asio::any_completion_handler<void(boost::system::error_code)>>(std::move(handler));
      },
      kTuple);
}

awaitable<void> HttpConnection::watch_drain() {
  while (watch_ == Watch::Reading) {
    watch_done_.expires_at(Clock::time_point::max());
    co_await watch_done_.async_wait(kTuple);
  }
}

awaitable<void> HttpConnection::close(bool drain_input) {
  auto& socket = io_.stream();
  boost::system::error_code ec;
  if (!dropped_ && socket.is_open()) {
    if (socket.is_tls()) {
      // close_notify, then the client's own (or its leaving), within the linger time.
      gate(Clock::now() + kLingerTime);
      auto [shutdown_ec] = co_await socket.tls().async_shutdown(kTuple);
      (void)shutdown_ec;
      drain_input = false;
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (drain_input) {
      gate(Clock::now() + kLingerTime);
      std::array<char, 4096> scratch;
      for (;;) {
        auto [read_ec, n] = co_await io_.stream().async_read_some(asio::buffer(scratch), kTuple);
        if (read_ec || dropped_) break;
      }
    }
  }
  socket.close(ec);
}

}  // namespace corvane::proxy::server
