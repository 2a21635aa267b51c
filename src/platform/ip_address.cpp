/*
 * Turns IPv4 and IPv6 literals into bytes in network order and back into text. A colon anywhere in
 * the text selects the IPv6 parser, which collects 16-bit groups on each side of "::" and then
 * joins them; its dotted tail goes through the same strict IPv4 parser as a plain address. Parsing
 * takes the whole text or nothing, so surrounding spaces, ports, brackets and zone suffixes are
 * refused.
 */
#include "platform/ip_address.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace corvane::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view digits = text.substr(0, dot);
    // Checked before the store below, so a fifth part cannot write past the array; at most three
    // digits keep the value under 1000.
    if (part >= 4 || digits.empty() || digits.size() > 3) return std::nullopt;
    // Leading zeros are refused because some parsers read them as octal: "010" could mean 10 or 8.
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (part != 4) return std::nullopt;
  return out;
}

// Reads the colon-separated groups of one side of "::" into `groups`, appending; an IPv4 tail is allowed as the
// last piece when `allow_v4_tail`. Each group is one to four hex digits (leading zeros are fine); empty pieces
// (a lone ":" at either end, or ":::") are refused.
bool read_groups(std::string_view text, bool allow_v4_tail, std::array<std::uint16_t, 8>& groups, std::size_t& count) {
  // One side of "::" may be empty, as the left side of "::1" is; it adds no groups.
  if (text.empty()) return true;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view piece = text.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && allow_v4_tail && piece.find('.') != std::string_view::npos) {
      const auto v4 = parse_v4(piece);
      if (!v4 || count + 2 > groups.size()) return false;
      groups[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
      return true;
    }
    // A trailing colon leaves an empty piece for the next round, which is refused here.
    if (piece.empty() || piece.size() > 4 || count >= groups.size()) return false;
    unsigned value = 0;
    for (char c : piece) {
      const int h = hex_value(c);
      if (h < 0) return false;
      value = (value << 4) | static_cast<unsigned>(h);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (last) return true;
    text.remove_prefix(colon + 1);
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t head_count = 0;
  std::size_t tail_count = 0;

  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    // Without "::" nothing can be filled in, so all eight groups must be written out.
    if (!read_groups(text, true, head, head_count) || head_count != 8) return std::nullopt;
  } else {
    // Only one "::"; searching from gap + 1 also catches ":::".
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    // A dotted part may only end the whole address, so it is not allowed before the gap.
    if (!read_groups(text.substr(0, gap), false, head, head_count)) return std::nullopt;
    if (!read_groups(text.substr(gap + 2), true, tail, tail_count)) return std::nullopt;
    // "::" stands for at least one group of zeros.
    if (head_count + tail_count > 7) return std::nullopt;
  }

  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < head_count; ++i) groups[i] = head[i];
  // The tail is aligned to the end and the groups between stay zero. For "2001:db8::1" the head
  // fills groups 0 and 1, the tail's single group goes to index 7, and 2 to 6 are zero.
  for (std::size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    // High byte first, which is the network order inet_ntop expects.
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return bytes;
}

}  // namespace

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  IpAddress ip;
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = parse_v4(text);
    if (!v4) return std::nullopt;
    ip.family = IpAddress::Family::V4;
    // The four bytes go to the front of the array, where inet_ntop reads them for AF_INET.
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    return ip;
  }
  const auto v6 = parse_v6(text);
  if (!v6) return std::nullopt;
  ip.family = IpAddress::Family::V6;
  ip.bytes = *v6;
  return ip;
}

std::string to_string(const IpAddress& ip) {
  // INET6_ADDRSTRLEN covers the longest IPv6 text with its NUL, and so any IPv4 text too.
  char buffer[INET6_ADDRSTRLEN] = {};
  const int af = ip.is_v4() ? AF_INET : AF_INET6;
  if (::inet_ntop(af, ip.bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::string to_string(const SocketAddress& address) {
  if (address.ip.is_v4()) return fmt::format("{}:{}", to_string(address.ip), address.port);
  // Brackets keep the port apart from the address's own colons, as in "[::1]:8080".
  return fmt::format("[{}]:{}", to_string(address.ip), address.port);
}

}  // namespace corvane::platform
