#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

TEST(Sha256, HexOfBytes) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each thread reuses one context: a digest after a long one, and on another thread, starts afresh.
TEST(Sha256, DigestsInARowAndOnAnotherThreadStartAfresh) {
  const auto check = [] {
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  };
  check();
  check();
  std::thread other(check);
  other.join();
}

TEST(Sha256, FieldsArePrefixedWithBigEndianLengths) {
  // The digest of the framed bytes written out by hand.
  const std::string framed = std::string("\0\0\0\0\0\0\0\x03" "abc" "\0\0\0\0\0\0\0\0", 19);
  EXPECT_EQ(sha256_hex_fields({"abc", ""}), sha256_hex(framed));
  // The framing keeps field boundaries apart.
  EXPECT_NE(sha256_hex_fields({"ab", "c"}), sha256_hex_fields({"a", "bc"}));
  EXPECT_NE(sha256_hex_fields({"abc"}), sha256_hex_fields({"abc", ""}));
}

TEST(Sha256, LongFieldLengthUsesEveryByte) {
  const std::string field(300, 'x');  // 0x012c: two length bytes in use
  std::string framed("\0\0\0\0\0\0\x01\x2c", 8);
  framed += field;
  EXPECT_EQ(sha256_hex_fields({field}), sha256_hex(framed));
}

}  // namespace
}  // namespace corvane::platform
