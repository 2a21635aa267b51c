// What the connection accepts as a header name or value before it writes one, byte by byte, and how a header
// list keeps what it is given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "proxy/server/service.hpp"

namespace corvane::proxy::server::testing {
namespace CORVANE_UNITY_ID {

// The token characters as RFC 9110 lists them.
bool rfc_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating zero of its text, so the zero byte has to be ruled out first
  // or it would pass as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

TEST(HeaderSyntax, EveryByteIsJudgedInANameAndInAValue) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const std::string alone(1, c);
    // A byte must be judged the same inside a text that is otherwise valid as it is alone, so a
    // check of just the first or last character would fail here.
    const std::string inside = std::string("x-a") + c + "b";
    EXPECT_EQ(valid_header_name(alone), rfc_tchar(static_cast<unsigned char>(i))) << i;
    EXPECT_EQ(valid_header_name(inside), rfc_tchar(static_cast<unsigned char>(i))) << i;
    const bool breaks = c == '\r' || c == '\n' || c == '\0';
    EXPECT_EQ(valid_header_value(alone), !breaks) << i;
    EXPECT_EQ(valid_header_value(inside), !breaks) << i;
    // Makes the value 45 bytes long with the byte under test at index 3, so a long valid rest must
    // not hide an early bad byte.
    EXPECT_EQ(valid_header_value(inside + std::string(40, 'v')), !breaks) << i;
  }
  // A name needs at least one character, while a value may be empty.
  EXPECT_FALSE(valid_header_name(""));
  EXPECT_TRUE(valid_header_value(""));
  // Tabs and bytes from 0x80 up are allowed in a value; only CR, LF and the zero byte are refused,
  // as they could end or cut a header line.
  EXPECT_TRUE(valid_header_value("text/plain; charset=utf-8\t\x80\xff"));
}

TEST(HeaderSyntax, EveryByteAtEveryPlaceOfALongTextIsJudgedAndLowered) {
  // Texts of up to three words and a tail, so each byte is seen at every place of a word and in the tail.
  for (std::size_t size : {1u, 7u, 8u, 9u, 16u, 23u, 27u}) {
    // With words of 8 bytes, size 7 is all tail, 8 is one word without a tail, and 27 is three
    // words and a tail of 3.
    for (std::size_t at = 0; at < size; ++at) {
      for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        std::string text(size, 'v');
        text[at] = c;
        const bool breaks = c == '\r' || c == '\n' || c == '\0';
        EXPECT_EQ(valid_header_value(text), !breaks) << size << ' ' << at << ' ' << i;
        Headers headers;
        std::string name(size, 'Q');
        name[at] = c;
        // add() does not judge the name: even a byte that valid_header_name refuses is stored, so
        // validity has to be checked separately.
        headers.add(name, "x");
        std::string lowered(size, 'q');
        // Only A to Z change, for example Q (81) to q (113). Neighbours such as @ and [ and all
        // bytes from 0x80 up must stay as they are, which a careless change of a whole word at
        // once would break.
        lowered[at] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        EXPECT_EQ(headers.begin()->name, lowered) << size << ' ' << at << ' ' << i;
      }
    }
  }
}

TEST(HeaderSyntax, NamesAreKeptLowerCaseAndValuesAsGivenInOrder) {
  Headers headers;
  // Texts on both sides of the size a string keeps inline (15 bytes), so both ways of storing one are seen.
  const std::string long_value = "Bearer " + std::string(200, 'Z') + " end";
  // Content-Type appears twice in different case, because add() must keep both fields and not
  // merge them.
  const std::vector<std::pair<std::string, std::string>> given = {
      {"Content-Type", "Application/JSON"}, {"X-UPPER-123", " spaced \t"}, {"already-lower", ""},
      {"Mixed_Case.Name~", "\x80\xff bytes"}, {"content-type", "second"},
      {"Access-Control-Expose-HEADERS-Name", long_value}, {"X-Fifteen-Bytes", "exactly15bytes!"}};
  for (const auto& [name, value] : given) headers.add(name, value);
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"content-type", "Application/JSON"}, {"x-upper-123", " spaced \t"}, {"already-lower", ""},
      {"mixed_case.name~", "\x80\xff bytes"}, {"content-type", "second"},
      {"access-control-expose-headers-name", long_value}, {"x-fifteen-bytes", "exactly15bytes!"}};
  ASSERT_EQ(headers.size(), kept.size());
  std::size_t i = 0;
  for (const auto& field : headers) {
    EXPECT_EQ(field.name, kept[i].first) << i;
    EXPECT_EQ(field.value, kept[i].second) << i;
    ++i;
  }
  // The name asked for may be in any case, and of two equal names get() gives the first, while
  // get_all() gives both.
  EXPECT_EQ(headers.get("CONTENT-TYPE"), "Application/JSON");
  EXPECT_EQ(headers.get_all("content-type").size(), 2u);
  headers.set("ACCESS-CONTROL-EXPOSE-HEADERS-NAME", "*");
  EXPECT_EQ(headers.get("access-control-expose-headers-name"), "*");
  // The name was already there once, so set() replaces its field and the count stays at 7.
  EXPECT_EQ(headers.size(), kept.size());
}

// Copies the fields in order into plain pairs, so a comparison covers their order as well as their
// texts.
std::vector<std::pair<std::string, std::string>> fields_of(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : headers) out.emplace_back(field.name, field.value);
  return out;
}

TEST(HeaderSyntax, SetLeavesOneFieldOfThatNameLastWhateverTheListHeld) {
  const std::string long_value(40, 'v');
  // The last list holds a name of the same length that differs in its final letter and one that
  // only begins with the name; neither may be taken for it. In the sixth list both content-type
  // fields go, leaving x-a, x-b and the new field.
  const std::vector<std::vector<std::pair<std::string, std::string>>> lists = {
      {},
      {{"Content-Type", "text/plain"}},
      {{"content-type", "text/plain"}, {"x-a", "1"}, {"x-b", "2"}},
      {{"x-a", "1"}, {"CONTENT-TYPE", long_value}, {"x-b", "2"}},
      {{"x-a", "1"}, {"x-b", "2"}, {"content-type", "text/plain"}},
      {{"content-type", "a"}, {"x-a", "1"}, {"Content-Type", "b"}, {"x-b", "2"}},
      {{"x-a", "1"}, {"content-typo", "near"}, {"content-type-x", "longer"}},
  };
  for (const auto& list : lists) {
    // The values are 16, 0 and 40 bytes long, so a new value is at times longer and at times
    // shorter than the one it replaces.
    for (const std::string& value : {std::string("application/json"), std::string(), long_value}) {
      Headers set;
      Headers oracle;  // what a removal and an add leave
      for (const auto& [name, given] : list) {
        set.add(name, given);
        oracle.add(name, given);
      }
      // Given in mixed case while the oracle gets lower case, so set() has to lower the name it
      // stores too.
      set.set("Content-Type", value);
      oracle.remove("content-type");
      oracle.add("content-type", value);
      EXPECT_EQ(fields_of(set), fields_of(oracle)) << list.size() << " fields, value of " << value.size();
    }
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::server::testing
