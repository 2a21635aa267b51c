#pragma once
// Strict decoding of standard Base64 (RFC 4648 alphabet with "+" and "/"). Upstream answers are decoded with it, so
// it takes only the canonical form: no white space, no other byte, no bits set past the last byte. OpenSSL's
// decoder skips white space and so would let malformed data through.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::platform {

enum class Base64Padding : std::uint8_t {
  required,  // the length is a multiple of four, ended by the "=" the last group needs and no more
  none,      // no "=" at all; a last group of two or three characters stands for one or two bytes
};

// The decoded bytes, or nothing when `text` is not canonical standard Base64 of the given padding.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Padding padding);

}  // namespace corvane::platform
