/*
 * Checks the base64 decoder in its two padding modes, required and none. Tables of short texts fix
 * which spellings are accepted, and a round trip over all byte values covers the alphabet. Each
 * byte string has one accepted spelling per mode, so stray bits, blanks and misplaced "=" are
 * refused rather than skipped.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base64.hpp"

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

// nullopt means refused, which stays distinct from an empty string, the valid result for empty
// input.
std::optional<std::string> decoded(std::string_view text, Base64Padding padding) {
  auto bytes = decode_base64(text, padding);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, PaddedDecodesOnlyTheCanonicalForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  // In "aGk=" the k is 36, binary 100100, and its low two bits lie past the second byte and are
  // zero. In "aGl=" the l is 37, so a leftover bit is set and the text is refused.
  const Case cases[] = {
      {"", std::string()},
      {"aGk=", std::string("hi")},
      {"aGVsbG8=", std::string("hello")},
      {"aA==", std::string("h")},
      {"aGV5", std::string("hey")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"aGk", std::nullopt},      // padding missing
      {"aG k=", std::nullopt},    // white space inside
      {"aGk=\n", std::nullopt},   // a line break after
      {"aGl=", std::nullopt},     // bits set past the last byte
      {"aB==", std::nullopt},     // the same with one byte
      {"a===", std::nullopt},     // more "=" than a group can lack
      {"====", std::nullopt},
      {"aG=k", std::nullopt},     // "=" inside
      {"aGk=aGk=", std::nullopt},  // padding in the middle
      {"-_-_", std::nullopt},     // URL-safe alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoded(c.text, Base64Padding::required), c.bytes) << c.text;
  }
}

TEST(Base64, UnpaddedRefusesPaddingAndLoneCharacters) {
  EXPECT_EQ(decoded("aGk", Base64Padding::none), "hi");
  EXPECT_EQ(decoded("aA", Base64Padding::none), "h");
  EXPECT_EQ(decoded("aGV5", Base64Padding::none), "hey");
  EXPECT_EQ(decoded("", Base64Padding::none), "");
  EXPECT_EQ(decoded("aGk=", Base64Padding::none), std::nullopt);
  // Five characters leave one over, and its six bits cannot fill a byte.
  EXPECT_EQ(decoded("aGV5a", Base64Padding::none), std::nullopt);
  EXPECT_EQ(decoded("aB", Base64Padding::none), std::nullopt);
  EXPECT_EQ(decoded("aG_", Base64Padding::none), std::nullopt);
}

TEST(Base64, EveryByteValueRoundTrips) {
  // 256 bytes 0..255 encoded with the standard alphabet, checked against a decode of our own output.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // 256 is 85 groups of three plus one byte, so the last group holds just 255 and is written
  // "/w==", which exercises padding too.
  for (std::size_t i = 0; i < all.size(); i += 3) {
    const std::size_t left = all.size() - i;
    // The casts keep bytes from 128 up from being sign-extended and spilling ones into the rest of
    // the group.
    std::uint32_t group = static_cast<unsigned char>(all[i]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(all[i + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(all[i + 2]);
    encoded += kAlphabet[(group >> 18) & 63];
    encoded += kAlphabet[(group >> 12) & 63];
    encoded += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    encoded += left > 2 ? kAlphabet[group & 63] : '=';
  }
  EXPECT_EQ(decoded(encoded, Base64Padding::required), all);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::platform
