/*
 * Makes random version 4 UUIDs: one function fills and stamps 16 bytes, the other draws from it
 * and writes them as lowercase hex.
 */
#pragma once
// Stand-in until the platform UUID helper is available: replace every use with it and delete this file.
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace corvane::streaming::toolcall::detail {

inline std::array<std::uint8_t, 16> standin_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& byte : b) byte = static_cast<std::uint8_t>(fallback());
  }
  // The high nibble becomes the version, 4, and the low one stays random: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, the RFC variant: 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

inline std::string standin_uuid_text(bool hyphens) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto b = standin_uuid_v4();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping, 36 characters in place of 32.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace corvane::streaming::toolcall::detail
