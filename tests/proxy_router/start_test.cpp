// The pure parts of the proxy start: the CORVANE_PORT reading and the start lines.
#include "proxy/start/run_proxy.hpp"

#include <gtest/gtest.h>

#include "platform/ip_address.hpp"

namespace corvane::proxy::start {
namespace CORVANE_UNITY_ID {

// A leading plus sign and leading zeros are accepted, but otherwise the digits must fill the whole
// text, so a space on either side, a minus sign or a trailing letter gives nullopt. 65535 is the
// largest value that fits 16 bits; 65536 must give nullopt and not wrap round to 0, which is
// itself an accepted port.
TEST(ProxyStart, PortTextsFollowTheSettingRules) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"+8080", 8080}, {"08080", 8080}, {"0", 0},          {"65535", 65535}, {"65536", std::nullopt},
      {"-1", std::nullopt}, {" 8080", std::nullopt}, {"8080 ", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},  {"80a", std::nullopt},   {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(port_from_text(text), port) << '"' << text << '"';
}

TEST(ProxyStart, BannerShowsTheAddressTheProvidersAndTheRoutes) {
  const auto v4 = platform::SocketAddress{*platform::parse_ip_literal("127.0.0.1"), 3000};
  const std::vector<std::string> names = {"vllm", "open\"ai"};
  EXPECT_EQ(start_banner(v4, names),
            "corvane proxy starting on http://127.0.0.1:3000\n"
            "  Providers: [\"vllm\", \"open\\\"ai\"]\n"
            "  POST /v1/chat \xC2\xB7 POST /v1/chat/stream \xC2\xB7 POST /v1/messages \xC2\xB7 POST /v1/chat/completions "
            "\xC2\xB7 GET /v1/models \xC2\xB7 GET /health\n");
  // An IPv6 address needs brackets to keep its colons apart from the one before the port. An empty
  // provider list still prints as [].
  const auto v6 = platform::SocketAddress{*platform::parse_ip_literal("::1"), 8080};
  EXPECT_TRUE(start_banner(v6, {}).starts_with("corvane proxy starting on http://[::1]:8080\n  Providers: []\n"));
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::start
