/*
 * Words a transport failure for display: a fixed phrase for its kind, then the error's own message
 * when it has one.
 */
#include "gateway/transport_error.hpp"

#include <fmt/format.h>

namespace corvane::gateway {

std::string_view to_string(TransportErrorKind kind) noexcept {
  switch (kind) {
    case TransportErrorKind::Build:
      return "error building request";
    case TransportErrorKind::Connect:
      return "error trying to connect";
    case TransportErrorKind::Timeout:
      return "operation timed out";
    case TransportErrorKind::Send:
      return "error sending request";
    case TransportErrorKind::Body:
      return "error reading response body";
    case TransportErrorKind::Decode:
      return "error decoding response body";
    case TransportErrorKind::Protocol:
      return "invalid HTTP response";
    case TransportErrorKind::Deadline:
      return "deadline passed";
    case TransportErrorKind::Cancelled:
      return "request cancelled";
    case TransportErrorKind::Other:
      return "HTTP client error";
  }
  // Reached only when kind holds a value outside the enumerators, such as one cast from an
  // integer.
  return "HTTP client error";
}

std::string TransportError::to_string() const {
  // Qualified because the member of the same name hides the namespace's function here.
  const auto head = gateway::to_string(kind);
  if (message.empty()) return std::string(head);
  return fmt::format("{}: {}", head, message);
}

}  // namespace corvane::gateway
