#pragma once
// The upstream HTTP transport: one libcurl multi handle driven by the Asio runtime (socket waits and one timer, all
// on one strand), and beside it a lean HTTP/1.1 exchange of its own for simple plain-http requests. HTTP/1.1 and HTTP/2, pooled connections, proxies from the usual environment variables, system
// certificate store, gzip/deflate/br/zstd bodies decoded, bodies streamed with back-pressure. It speaks only http
// and https, never follows a redirect and sends no user agent of its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "client/http_types.hpp"

namespace corvane::client {

namespace detail {
struct Transfer;
struct ClientCore;
}  // namespace detail

using SteadyTime = std::chrono::steady_clock::time_point;

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  // Pooled connections idle for longer than this are not reused.
  std::chrono::seconds idle_connection_timeout{90};
  std::chrono::seconds tcp_keepalive_idle{30};
  // Undecoded body bytes kept for a reader that falls behind; past this the transfer is paused until it reads.
  std::size_t max_buffered_bytes = 1 << 20;
  // Largest decoded piece handed to the reader at once.
  std::size_t max_chunk_bytes = 256 << 10;
  // HTTP/2 without negotiation on plain http ("h2c" prior knowledge); for local test servers.
  bool http2_prior_knowledge = false;
  // Simple plain-http requests to an IP address (local engines, mostly) go out over the client's own HTTP/1.1
  // connections instead of libcurl's: the same bytes on the wire at a fraction of the cost per request. Off, every
  // request goes through libcurl.
  bool own_http1 = true;
  // Extra trust anchors (PEM file) on top of nothing: empty means the system store.
  std::string ca_file;
  // Idle upstream connections kept for reuse, and idle transfer handles kept for the next requests: enough for the
  // proxy's concurrent requests, so that a busy upstream is not reconnected to over and over.
  std::size_t max_pooled_connections = 256;
};

// One piece of a response body: bytes, or nothing at its end.
using BodyEvent = std::expected<std::optional<std::string>, gateway::TransportError>;

// A response whose head has arrived. Its body is read with next_chunk; dropping the response (or cancel) removes
// the transfer at once, and its connection is not reused.
class HttpResponse {
 public:
  HttpResponse() = default;
  explicit HttpResponse(std::shared_ptr<detail::Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  // A response is moved several times on its way; only the last holder has a transfer to drop.
  ~HttpResponse() {
    if (transfer_) cancel();
  }

  std::uint16_t status() const noexcept;
  const HeaderMap& headers() const noexcept;
  // The body's exact length when known before reading: a content-length with no content coding to undo.
  std::optional<std::uint64_t> exact_length() const noexcept;
  // 11 for HTTP/1.1, 20 for HTTP/2.
  int http_version() const noexcept;

  // The next decoded piece of the body, nothing at its end, or the error that ended it. A deadline that passes
  // first gives a `Deadline` error (the transfer stays usable). Supports per-operation cancellation.
  boost::asio::awaitable<BodyEvent> next_chunk(std::optional<SteadyTime> deadline = std::nullopt);
  // The whole body, taken at once when nothing of it has been read yet and all of it is already in, without content
  // coding to undo, and `deadline` has not passed: what next_chunk would give in its one piece, after which the
  // body is at its end. Nothing otherwise (next_chunk then reads it as usual).
  std::optional<std::string> ready_whole_body(std::optional<SteadyTime> deadline);

  // Stops the transfer now; later reads give `Cancelled`.
  void cancel() noexcept;

  bool valid() const noexcept { return transfer_ != nullptr; }

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

using SendResult = std::expected<HttpResponse, gateway::TransportError>;

// The checks send makes before anything goes out: an http or https URL that parses, header names HTTP allows and
// values without CR, LF or NUL. A `Build` error names what is wrong (never the URL itself).
std::optional<gateway::TransportError> check_request(const HttpRequest& request);

// A cheap, copyable handle; every copy shares one connection pool.
class HttpClient {
 public:
  HttpClient() = default;  // no client; valid() is false
  static std::expected<HttpClient, gateway::TransportError> create(boost::asio::any_io_executor executor,
                                                                   HttpClientSettings settings = {});

  // Sends the request and completes when the response head has arrived (1xx heads are skipped). A deadline that
  // passes first, or a cancellation, removes the transfer. Header names and values are checked first: a value
  // holding CR, LF or NUL is refused without sending anything.
  boost::asio::awaitable<SendResult> send(HttpRequest request, std::optional<SteadyTime> head_deadline = std::nullopt);

  const HttpClientSettings& settings() const noexcept;
  // Transfers currently in the multi handle (for tests and diagnostics).
  std::size_t live_transfers() const noexcept;
  bool valid() const noexcept { return core_ != nullptr; }
  // Same connection pool.
  friend bool operator==(const HttpClient& a, const HttpClient& b) noexcept { return a.core_ == b.core_; }

 private:
  explicit HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace corvane::client
