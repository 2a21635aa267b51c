/*
 * Renders an error as one line of text whose prefix depends on its kind; only provider errors show
 * their status.
 */
#include "streaming/gateway_error.hpp"

namespace corvane::streaming {

std::string GatewayError::display() const {
  switch (kind) {
    case Kind::Http: return "HTTP error: " + text;
    case Kind::ProviderError: return "provider error (" + std::to_string(status) + "): " + text;
    case Kind::Stream: break;
  }
  return "stream error: " + text;
}

}  // namespace corvane::streaming
