#include "platform/ip_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane::platform {
namespace CORVANE_UNITY_ID {

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes = {a, b, c, d};
  return ip;
}

IpAddress v6(std::array<std::uint16_t, 8> groups) {
  IpAddress ip;
  ip.family = IpAddress::Family::V6;
  for (std::size_t i = 0; i < 8; ++i) {
    ip.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    ip.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return ip;
}

TEST(ParseIpLiteral, Accepted) {
  const std::vector<std::pair<std::string, IpAddress>> cases = {
      {"0.0.0.0", v4(0, 0, 0, 0)},
      {"127.0.0.1", v4(127, 0, 0, 1)},
      {"255.255.255.255", v4(255, 255, 255, 255)},
      {"10.200.0.99", v4(10, 200, 0, 99)},
      {"::", v6({})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"1:2:3:4:5:6:7:8", v6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7::", v6({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::2:3:4:5:6:7:8", v6({0, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2::7:8", v6({1, 2, 0, 0, 0, 0, 7, 8})},
      {"FE80::aBcD:0000:00ff", v6({0xfe80, 0, 0, 0, 0, 0xabcd, 0, 0xff})},
      {"::ffff:1.2.3.4", v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304})},
      {"::1.2.3.4", v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304})},
      {"1:2:3:4:5:6:1.2.3.4", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"1:2:3:4:5::1.2.3.4", v6({1, 2, 3, 4, 5, 0, 0x0102, 0x0304})},
  };
  for (const auto& [text, expected] : cases) {
    const auto ip = parse_ip_literal(text);
    ASSERT_TRUE(ip.has_value()) << text;
    EXPECT_EQ(*ip, expected) << text;
  }
}

TEST(ParseIpLiteral, Refused) {
  for (const char* text : {
           "", "localhost", "1.2.3", "1.2.3.4.5", "256.0.0.1", "999.1.1.1", "01.2.3.4", "1.2.3.00", "1.2.3.4.",
           ".1.2.3", "1..2.3", "1.2.3.-4", "1.2.3.+4", " 1.2.3.4", "1.2.3.4 ", "0x7f.0.0.1", "1234.1.1.1",
           "127.1", "[::1]", ":", ":::", "1:::2", "1::2::3", ":1::", "::1:", "1:2:3:4:5:6:7:8:9",
           "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1:2:3:4::5:6:7:8", "12345::",
           "g::", "fe80::1%eth0", "::ffff:1.2.3", "::ffff:01.2.3.4", "1.2.3.4::", "1.2.3.4::5",
           "::1.2.3.4:5", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6:1.2.3.4:8", "::ffff:256.1.1.1", ":: 1",
       }) {
    EXPECT_FALSE(parse_ip_literal(text).has_value()) << '"' << text << '"';
  }
}

// glibc's inet_pton follows the same rules for the texts it accepts (strict dotted quads, at most four hex
// digits, one "::" standing for at least one group); random texts over the literal alphabet must get the same
// verdict and the same bytes from both.
TEST(ParseIpLiteral, AgreesWithInetPtonOnRandomTexts) {
  std::mt19937 rng(12345);
  const std::string alphabet = "0123456789abcdefF:.:.:";
  std::uniform_int_distribution<std::size_t> length(1, 20);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  int accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text(length(rng), ' ');
    for (char& c : text) c = alphabet[pick(rng)];
    std::array<std::uint8_t, 16> bytes{};
    const bool is_v6 = text.find(':') != std::string::npos;
    const bool pton = ::inet_pton(is_v6 ? AF_INET6 : AF_INET, text.c_str(), bytes.data()) == 1;
    const auto ours = parse_ip_literal(text);
    ASSERT_EQ(ours.has_value(), pton) << text;
    if (ours) {
      ++accepted;
      ASSERT_EQ(ours->bytes, bytes) << text;
    }
  }
  EXPECT_GT(accepted, 100);
}

TEST(IpAddressText, Forms) {
  EXPECT_EQ(to_string(v4(127, 0, 0, 1)), "127.0.0.1");
  EXPECT_EQ(to_string(*parse_ip_literal("0:0:0:0:0:0:0:1")), "::1");
  EXPECT_EQ(to_string(SocketAddress{v4(0, 0, 0, 0), 3000}), "0.0.0.0:3000");
  EXPECT_EQ(to_string(SocketAddress{*parse_ip_literal("::1"), 80}), "[::1]:80");
}

}  // namespace
}  // namespace corvane::platform
