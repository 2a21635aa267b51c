#pragma once
// Plain values shared by the upstream HTTP transport and its callers: requests, response headers, transport errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::client {

// How a transfer failed. The retry rules only look at the kind.
enum class TransportErrorKind : std::uint8_t {
  Build,      // the request could not be built (URL, scheme, header name or value)
  Connect,    // name resolution, TCP connect, proxy tunnel, TLS handshake or certificate check
  Timeout,    // the client's own timeouts (the connect timeout among them)
  Send,       // the exchange failed before a response head arrived
  Body,       // the exchange failed while the response body was transferred
  Decode,     // a content coding of the body could not be undone
  Protocol,   // the peer spoke something that is not HTTP as we accept it
  Deadline,   // a deadline given by the caller passed first
  Cancelled,  // the caller gave the operation up
  Other,
};

std::string_view to_string(TransportErrorKind kind) noexcept;

// Its message never holds the request URL (a query may carry a key).
struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Other;
  std::string message;
  int curl_code = 0;  // 0 when the error is our own

  std::string to_string() const;
  bool operator==(const TransportError&) const = default;
};

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// Request headers in the order they are sent; a name may repeat.
using HeaderList = std::vector<HttpHeader>;

// Response headers: names in lower case, every value kept in arrival order.
class HeaderMap {
 public:
  void add(std::string name, std::string value);
  void clear() noexcept { entries_.clear(); }
  // Continues the last value (an obsolete folded header line).
  void append_to_last(std::string_view more);
  // First value of a name (given in lower case).
  std::optional<std::string_view> first(std::string_view name) const noexcept;
  std::vector<std::string_view> all(std::string_view name) const;
  const std::vector<HttpHeader>& entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<HttpHeader> entries_;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HeaderList headers;
  std::string body;
};

// A JSON POST: the headers in the given order, "content-type: application/json" appended only when the list sets
// no content type of its own.
HttpRequest make_json_request(std::string url, HeaderList headers, std::string json_body);

// True for a header name HTTP allows (a non-empty token) / a value without CR, LF or NUL.
bool valid_header_name(std::string_view name) noexcept;
bool valid_header_value(std::string_view value) noexcept;

bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

}  // namespace corvane::client
