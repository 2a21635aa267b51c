#pragma once
// How an upstream HTTP exchange failed, as the transport reports it and the chat library's error carries it.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::gateway {

// The retry rules only look at the kind.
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

}  // namespace corvane::gateway
