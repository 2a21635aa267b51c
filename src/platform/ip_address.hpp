#pragma once
// IP address literals and socket addresses as plain values, so that callers need no socket library to hold one.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first four bytes, the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// IPv6 flow information and scope identifier are always zero.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Parses an address literal, strictly: IPv4 as exactly four decimal parts of one to three digits, no leading
// zero (a lone "0" is fine), each at most 255; IPv6 in the text form of RFC 4291 section 2.2 with "::"
// compression and an optional dotted IPv4 tail. No zone suffix, no brackets, no white space, no host names.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// Text form: dotted decimal, or the RFC 5952 form for IPv6 ("::1", "::ffff:1.2.3.4").
std::string to_string(const IpAddress& ip);
// "1.2.3.4:80" or "[::1]:80".
std::string to_string(const SocketAddress& address);

}  // namespace corvane::platform
