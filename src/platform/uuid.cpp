#include "platform/uuid.hpp"

#include <openssl/rand.h>

namespace corvane::platform {
namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

std::string to_hex(const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
  std::string out;
  out.reserve(hyphens ? 36 : 32);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}
}  // namespace

std::string Uuid::hyphenated() const { return to_hex(bytes, true); }

std::string Uuid::hex() const { return to_hex(bytes, false); }

std::expected<Uuid, std::error_code> uuid_v4() {
  Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

}  // namespace corvane::platform
