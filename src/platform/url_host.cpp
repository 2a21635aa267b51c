/*
 * Checks and normalises the host part of a URL. For special schemes, parse_special_host sends
 * bracketed text to the IPv6 path; anything else is percent-decoded, mapped to lower-case ASCII,
 * checked for forbidden characters and, if its last label looks numeric, read as IPv4. Opaque
 * hosts are only validated, and their text is left to the caller. The checks run on the decoded
 * and mapped text, so an escape cannot carry a forbidden character past them.
 */
#include "platform/url_host.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "json/utf8.hpp"
#include "platform/ip_address.hpp"

namespace corvane::platform {
namespace {

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused in domains but not in opaque hosts: a domain has been decoded by then, so a '%'
// still present came from a malformed or doubly encoded escape.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "%XY" becomes the byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      const int hi = hex_digit(input[i + 1]);
      const int lo = hex_digit(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Decoding is a single pass, so "%2541" becomes "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out += input[i];
  }
  return out;
}

// Returns at least one part, which is why callers may use back() unchecked. Empty parts are kept:
// "1.2." gives "1", "2" and "". The views point into `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values beyond 32 bits are clamped, as
// they fail the range checks anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    // "0x" with no digits after it is accepted as 0. A lone "0" is too short for either prefix and
    // is read as decimal.
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    const int d = hex_digit(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // Clamping at every step keeps value * radix far below the 64-bit limit, however long the
    // input is.
    value = std::min(kClamp, value * radix + static_cast<unsigned>(d));
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t lead = numbers.size() - 1;
  // The last number fills all the bytes the leading ones leave over. For "127.1" lead is 1, so the
  // limit is 2^24, and 1 + (127 << 24) is written as 127.0.0.1. A single number may use all 32
  // bits: "256" is 0.0.1.0.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (4 - lead)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i < lead; ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// Compressed as URLs write it: the first longest run of two or more zero pieces becomes "::"; an embedded
// IPv4 address is written in hexadecimal like any other piece.
std::string serialize_ipv6(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  // Starting at length 1 keeps a single zero piece from being compressed, and the strict
  // comparison below keeps the first of equal runs. A start of 8 means no run was found.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After an earlier piece one ':' has already been written, so a second completes the "::".
      // For 1, six zeros and 1 the result is "[1::1]".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Expects the opening '[' to have been checked by the caller; only the closing bracket is tested
// here.
std::optional<std::string> parse_bracketed_ipv6(std::string_view input) {
  if (input.size() < 2 || input.back() != ']') return std::nullopt;
  const auto ip = parse_ip_literal(input.substr(1, input.size() - 2));
  if (!ip || !ip->is_v6()) return std::nullopt;
  return serialize_ipv6(ip->bytes);
}

// Labels beginning with "xn--" in any letter case count as well, so that names already in ASCII
// form also go through idna_to_ascii.
bool needs_idna(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (const auto label : split_dots(domain)) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
  }
  return false;
}

// UTS #46 ToASCII, non-transitional.
std::optional<std::string> idna_to_ascii(const std::string& domain) {
  // Percent-decoding can produce bytes that are not UTF-8, such as from "%FF", even when the URL
  // text itself was valid.
  if (!json::is_valid_utf8(domain)) return std::nullopt;
  uint8_t* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), &raw, IDN2_NONTRANSITIONAL);
  // Takes ownership before the result is tested, so the library's buffer is released on the error
  // path too.
  const std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(raw, &idn2_free);
  if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(raw));
}

}  // namespace

std::optional<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_bracketed_ipv6(input);
  const std::string domain = percent_decode(input);
  std::string ascii;
  if (needs_idna(domain)) {
    auto mapped = idna_to_ascii(domain);
    if (!mapped) return std::nullopt;
    ascii = std::move(*mapped);
  } else {
    ascii = domain;
    for (char& c : ascii) c = ascii_lower(c);
  }
  // Tested after mapping, since the mapped text is what becomes the host.
  if (ascii.empty()) return std::nullopt;
  for (char c : ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// Accepts an empty host, unlike parse_special_host, because non-special URLs may have one.
bool valid_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') return parse_bracketed_ipv6(input).has_value();
  for (char c : input) {
    if (forbidden_host_code_point(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace corvane::platform
