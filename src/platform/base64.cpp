#include "platform/base64.hpp"

#include <array>

namespace corvane::platform {

namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> base64_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotBase64);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> kBase64Values = base64_values();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Padding padding) {
  std::string_view digits = text;
  if (padding == Base64Padding::required) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (digits.ends_with('=')) digits.remove_suffix(1);
    if (digits.ends_with('=')) digits.remove_suffix(1);
    // "=" stands only for what the last group lacks: "x===" and "xx=" + "=" beyond that never decode.
    if (digits.size() % 4 == 1) return std::nullopt;
  } else if (digits.size() % 4 == 1) {
    return std::nullopt;
  }

  std::vector<std::uint8_t> out;
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : digits) {
    const std::uint8_t value = kBase64Values[static_cast<unsigned char>(c)];
    if (value == kNotBase64) return std::nullopt;
    bits = (bits << 6) | value;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> pending) & 0xFF));
    }
    bits &= (1u << pending) - 1;
  }
  // Bits left over after the last byte must be zero, or two texts would decode to the same bytes.
  if (bits != 0) return std::nullopt;
  return out;
}

}  // namespace corvane::platform
