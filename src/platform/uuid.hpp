#pragma once
// Random version-4 UUIDs from OpenSSL's generator. When the generator fails we return an error instead of falling
// back to a weaker source: these ids name journal generations and call ids that must not collide.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace corvane::platform {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hex digits: "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
  std::string hyphenated() const;
  // The same 32 lower-case hex digits without hyphens.
  std::string hex() const;
  // Appends the 32 digits of hex() to `out`.
  void append_hex(std::string& out) const;

  bool operator==(const Uuid&) const = default;
};

// A new random version-4 UUID (RFC 4122 variant). Each thread draws random bytes for many ids at once; a forked
// child never reuses its parent's. Fails with std::errc::resource_unavailable_try_again when the
// random generator cannot deliver.
std::expected<Uuid, std::error_code> uuid_v4();

}  // namespace corvane::platform
