/*
 * Checks how a listen address is built from an optional host and port plus fallbacks, and what
 * text comes back when the host is no IP address. The table runs resolve_listen_addr and compares
 * one string per row, taken from the address or from the error. A second test looks at the stored
 * bytes, which the text form would not show.
 */
#include "cli/listen_address.hpp"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace CORVANE_UNITY_ID {

struct Case {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string fallback_host;
  std::uint16_t fallback_port;
  std::string expected;  // the address's text form, or the error
};

TEST(ResolveListenAddr, Table) {
  const std::vector<Case> cases = {
      {"[::1]", 3000, "127.0.0.1", 1, "[::1]:3000"},
      {"::1", 3000, "127.0.0.1", 1, "[::1]:3000"},
      {"[127.0.0.1]", 3000, "127.0.0.1", 1, "127.0.0.1:3000"},
      {"[::1", 3000, "127.0.0.1", 1, "invalid listen address: [::1; expected an IP address"},
      {"::1]", 3000, "127.0.0.1", 1, "invalid listen address: ::1]; expected an IP address"},
      {"[[::1]]", 3000, "127.0.0.1", 1, "invalid listen address: [[::1]]; expected an IP address"},
      {"[]", 3000, "127.0.0.1", 1, "invalid listen address: []; expected an IP address"},
      {std::nullopt, std::nullopt, "0.0.0.0", 3000, "0.0.0.0:3000"},
      {std::nullopt, 8080, "0.0.0.0", 3000, "0.0.0.0:8080"},
      {"10.1.2.3", std::nullopt, "0.0.0.0", 3000, "10.1.2.3:3000"},
      {std::nullopt, std::nullopt, "[::]", 0, "[::]:0"},
      {std::nullopt, std::nullopt, "localhost", 3000, "invalid listen address: localhost; expected an IP address"},
      {std::nullopt, 1, "", 3000, "invalid listen address: ; expected an IP address"},
  };
  for (const auto& c : cases) {
    ProxyOptions options;
    options.host = c.host;
    options.port = c.port;
    const auto resolved = resolve_listen_addr(options, c.fallback_host, c.fallback_port);
    const std::string got = resolved ? to_string(*resolved) : resolved.error();
    EXPECT_EQ(got, c.expected) << c.host.value_or("(none)") << " / " << c.fallback_host;
  }
}

TEST(ResolveListenAddr, BytesOfTheLoopbacks) {
  ProxyOptions options;
  options.host = "[::1]";
  options.port = 3000;
  const auto v6 = resolve_listen_addr(options, "0.0.0.0", 1);
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->ip.is_v6());
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  EXPECT_EQ(v6->ip.bytes, loopback);
  EXPECT_EQ(v6->port, 3000);

  options.host = "[127.0.0.1]";
  const auto v4 = resolve_listen_addr(options, "::", 1);
  ASSERT_TRUE(v4.has_value());
  EXPECT_TRUE(v4->ip.is_v4());
  // bytes has room for an IPv6 address; an IPv4 one sits in its first four entries, so only these
  // are compared.
  EXPECT_EQ((std::array<std::uint8_t, 4>{v4->ip.bytes[0], v4->ip.bytes[1], v4->ip.bytes[2], v4->ip.bytes[3]}),
            (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
}

}  // namespace
}  // namespace corvane::cli
