#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/lookup.hpp"
#include "json/utf8.hpp"

namespace corvane::json {
namespace CORVANE_UNITY_ID {

// Small objects are scanned and large ones searched: every size on either side must find each member, and
// nothing for names that differ only in length or in their last byte.
TEST(ObjectMember, FindsEveryMemberAtEverySize) {
  for (std::size_t size = 0; size <= 20; ++size) {
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < size; ++i) object["k" + std::string(i, 'x')] = i;
    if (size > 0) object[""] = "empty";
    for (std::size_t i = 0; i < size; ++i) {
      const auto* found = object_member(object, "k" + std::string(i, 'x'));
      ASSERT_NE(found, nullptr) << size << " " << i;
      EXPECT_EQ(*found, i);
    }
    EXPECT_EQ(object_member(object, "k" + std::string(size, 'x')), nullptr) << size;
    EXPECT_EQ(object_member(object, "kx" + std::string(size, 'y')), nullptr) << size;
    EXPECT_EQ(object_member(object, "K"), nullptr);
    if (size > 0) {
      ASSERT_NE(object_member(object, ""), nullptr);
      EXPECT_EQ(*object_member(object, ""), "empty");
    } else {
      EXPECT_EQ(object_member(object, ""), nullptr);
    }
  }
  EXPECT_EQ(object_member(nlohmann::json::array({1}), "0"), nullptr);
  EXPECT_EQ(object_member(nlohmann::json("k"), "k"), nullptr);
}

// ASCII is checked eight bytes at a time: a bad or multi-byte sequence must be seen wherever it falls.
TEST(Utf8, ValidityWhereverTheSequenceFalls) {
  for (std::size_t at = 0; at <= 24; ++at) {
    for (std::size_t tail = 0; tail <= 9; ++tail) {
      const std::string head(at, 'a');
      const std::string rest(tail, 'b');
      EXPECT_TRUE(is_valid_utf8(head + "\xC3\xA9" + rest)) << at << " " << tail;
      EXPECT_TRUE(is_valid_utf8(head + "\xF0\x9F\x98\x80" + rest)) << at << " " << tail;
      EXPECT_FALSE(is_valid_utf8(head + "\xFF" + rest)) << at << " " << tail;
      EXPECT_FALSE(is_valid_utf8(head + "\xC3" + rest)) << at << " " << tail;     // cut short
      EXPECT_FALSE(is_valid_utf8(head + "\xED\xA0\x80" + rest)) << at << " " << tail;  // a surrogate
      EXPECT_TRUE(is_valid_utf8(head + rest));
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::json
