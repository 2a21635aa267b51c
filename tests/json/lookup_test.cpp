#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/lookup.hpp"
#include "json/utf8.hpp"

namespace corvane::json {
namespace CORVANE_UNITY_ID {

// At every size of object, the search must find each member, and nothing for names that differ only in length
// or in their last byte.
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

// Names sharing a first byte, bytes above 0x7F (which sort after ASCII), and absent names that sort before,
// between and after the members, with each member missing in turn.
TEST(ObjectMember, FindsExactlyTheNameAmongNeighboursInByteOrder) {
  const std::vector<std::string> names = {"", "a", "ab", "b", "ba", "bb", "\xc3\xa9", "\xc3\xa9t"};
  for (std::size_t drop = 0; drop <= names.size(); ++drop) {
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != drop) object[names[i]] = i;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto* found = object_member(object, names[i]);
      if (i == drop) {
        EXPECT_EQ(found, nullptr) << drop;
      } else {
        ASSERT_NE(found, nullptr) << drop << " " << i;
        EXPECT_EQ(*found, i);
      }
    }
    for (const char* absent : {"0", "aa", "abc", "b\x7f", "c", "\x7f", "\xc3", "\xc3\xa9s", "\xc3\xa9u", "\xff"}) {
      EXPECT_EQ(object_member(object, absent), nullptr) << drop << " " << absent;
    }
  }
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

// The scan tests 16 bytes, then goes 64, 32 or 16 bytes a step with a last overlapping vector: the first byte
// that needs care must be found wherever it falls, also with a second one behind it.
TEST(Utf8, SpecialByteFoundWhereverItFalls) {
  for (std::size_t length = 0; length <= 200; ++length) {
    const std::string plain(length, 'x');
    EXPECT_EQ(find_string_special(plain.data(), plain.data() + plain.size()), plain.data() + plain.size());
    for (const char odd : {'"', '\\', '\n', '\x1f', '\x80', '\xff'}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text = plain;
        text[at] = odd;
        if (at + 17 < length) text[at + 17] = '"';
        EXPECT_EQ(find_string_special(text.data(), text.data() + text.size()) - text.data(),
                  static_cast<std::ptrdiff_t>(at))
            << length << " " << at << " " << int(static_cast<unsigned char>(odd));
      }
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::json
