#pragma once
// The client's own HTTP/1.1 framing for plain-http upstreams (local engines and the like): the request head it
// writes and a parser for the response. Everything else (TLS, HTTP/2, proxies, unusual URLs) stays with libcurl, so
// these cover only the simple cases and say when a request is not one.
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_types.hpp"

namespace corvane::client::http1 {

// Where a plain "http://" URL points, when it names an IP address and has nothing a simple request could get wrong
// (credentials, a fragment, dot segments, bytes outside printable ASCII). Anything else gives nothing.
struct PlainTarget {
  std::string address;    // the IP address, without brackets
  std::uint16_t port = 80;
  std::string authority;  // the URL's host[:port], as the Host header carries it
  std::string path;       // path and query; "/" when the URL has neither
};
std::optional<PlainTarget> plain_target(std::string_view url);

// The request head as libcurl would write it: request line, "Host", "Accept: */*" unless given, the caller's
// headers in order (an empty value as "Name:"), then "Content-Type" for a POST that sets none and
// "Content-Length" where a body goes out. Nothing when a header takes over framing or the connection (host,
// content-length, transfer-encoding, connection, expect, upgrade, te, keep-alive), or the method is not a plain
// token: such requests go through libcurl.
std::optional<std::string> request_head(std::string_view method, const PlainTarget& target,
                                        const gateway::HeaderList& headers, std::size_t body_size,
                                        std::string_view accept_encoding);

// Parses one response after another from the bytes of a connection: interim (1xx) heads are skipped, the body is
// undone from its chunked framing and handed over as it arrives.
class ResponseParser {
 public:
  // `head_only`: the request was a HEAD, so the response has no body whatever its headers say.
  explicit ResponseParser(bool head_only);
  ~ResponseParser();
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;

  // Takes what it can of `in`, appending body bytes to `body`; returns how much it took. It takes nothing when a
  // head is still incomplete (give it more bytes together with these) or the response is done.
  std::size_t feed(std::string_view in, std::string& body, boost::system::error_code& ec);
  // The connection ended: completes a body that runs to the end of the connection, or reports the cut.
  void end_of_input(boost::system::error_code& ec);

  bool head_done() const noexcept { return head_done_; }
  bool done() const noexcept;
  // The connection may carry another request after this response.
  bool keep_alive() const noexcept;
  // Some bytes of a response were seen (a stale pooled connection shows none).
  bool started() const noexcept { return started_; }

  std::uint16_t status() const noexcept { return status_; }
  int version() const noexcept { return version_; }
  HeaderMap& headers() noexcept { return headers_; }

 private:
  class Impl;
  void restart();
  std::size_t take_usual(std::string_view in, std::string& body);

  bool head_only_;
  bool head_done_ = false;
  bool started_ = false;
  // The response was read without the general parser (see take_usual): its body's bytes still to come.
  bool usual_ = false;
  bool usual_keep_alive_ = false;
  std::uint64_t usual_left_ = 0;
  std::uint16_t status_ = 0;
  int version_ = 11;
  HeaderMap headers_;
  std::unique_ptr<Impl> impl_;
  friend class Impl;
};

}  // namespace corvane::client::http1
