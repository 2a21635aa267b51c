// An Anthropic Messages request from a client, converted into the canonical request and built for every
// upstream wire.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::convert_request(corvane::proxy::wire::NativeWire::Messages, corvane::fuzz::as_text(data, size));
  return 0;
}
