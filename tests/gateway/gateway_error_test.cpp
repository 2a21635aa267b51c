/*
 * Pins the two texts a GatewayError can give: display(), a plain sentence, and debug(), a
 * structured form that names the kind and its fields. Errors built through the factory functions
 * are compared with literal strings, and further tests cover escaping inside lists, transport
 * errors and the units of a retry delay. The tables compare whole strings, so even a changed space
 * or quote breaks them.
 */
#include "gateway/gateway_error.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane::gateway {
namespace CORVANE_UNITY_ID {

using namespace std::chrono_literals;

struct FormCase {
  GatewayError error;
  std::string display;
  std::string debug;
};

TEST(GatewayError, DisplayAndDebugForms) {
  // Status 1000 comes out as given, neither clamped nor refused. A list of failures quotes its
  // entries in both forms, whereas a single text, such as that of a stream error, is quoted in
  // debug() only.
  const FormCase cases[] = {
      {GatewayError::unknown_provider("acme"), "unknown provider in model string: acme", R"(UnknownProvider("acme"))"},
      {GatewayError::missing_model(), "missing model field in request", "MissingModel"},
      {GatewayError::json_error({"expected value", 1, 7}), "JSON error: expected value at line 1 column 7",
       R"(Json(Error("expected value", line: 1, column: 7)))"},
      {GatewayError::provider_error(429, "slow down"), "provider error (429): slow down",
       R"(ProviderError { status: 429, body: "slow down", retry_after: None })"},
      {GatewayError::provider_error(503, "busy", 1500ms), "provider error (503): busy",
       R"(ProviderError { status: 503, body: "busy", retry_after: Some(1.5s) })"},
      {GatewayError::provider_error(1000, ""),
       "provider error (1000): ", R"(ProviderError { status: 1000, body: "", retry_after: None })"},
      {GatewayError::stream("upstream stream retained state exceeds limit"),
       "stream error: upstream stream retained state exceeds limit",
       R"(Stream("upstream stream retained state exceeds limit"))"},
      {GatewayError::all_failed({}), "all providers failed: []", "AllFailed([])"},
      {GatewayError::all_failed({"a: provider error (500): x", "b"}),
       R"(all providers failed: ["a: provider error (500): x", "b"])",
       R"(AllFailed(["a: provider error (500): x", "b"]))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(gateway_error_to_string(c.error), c.display);
  }
}

TEST(GatewayError, AllFailedEscapesEveryEntry) {
  const auto error =
      GatewayError::all_failed({"say \"hi\"", "back\\slash", "line\nbreak\r\ttab", std::string("nul\0x", 5), "bell\x07",
                                "del\x7F", "c1 \xC2\x85", "bad \xFF byte", "caf\xC3\xA9"});
  EXPECT_EQ(error.display(),
            "all providers failed: [\"say \\\"hi\\\"\", \"back\\\\slash\", \"line\\nbreak\\r\\ttab\", \"nul\\0x\", "
            "\"bell\\u{7}\", \"del\\u{7f}\", \"c1 \\u{85}\", \"bad \\u{fffd} byte\", \"caf\xC3\xA9\"]");
}

TEST(GatewayError, HttpErrorShowsNoAddress) {
  TransportError transport{TransportErrorKind::Connect, "connection refused", 7};
  const auto error = gateway_error_from_http(transport);
  EXPECT_EQ(error.kind, GatewayError::Kind::Http);
  EXPECT_EQ(error.display(), "HTTP error: " + transport.to_string());
  EXPECT_EQ(error.debug(), "Http");
  // The search is case-sensitive, so the "HTTP error: " prefix does not match, while the scheme of
  // a URL in the transport text would.
  EXPECT_EQ(error.display().find("http"), std::string::npos);
}

TEST(GatewayError, RetryAfterDebugUnits) {
  // The largest unit with a whole part of at least 1 is used: 1500us prints as 1.5ms, not as
  // 1500µs. Zero falls to ns and still prints as Some, distinct from the None of an absent delay.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {{2s, "Some(2s)"},        {250ms, "Some(250ms)"},
                                                                    {1500us, "Some(1.5ms)"}, {3us, "Some(3µs)"},
                                                                    {7ns, "Some(7ns)"},      {0ns, "Some(0ns)"}};
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(GatewayError::provider_error(429, "x", d).debug(),
              "ProviderError { status: 429, body: \"x\", retry_after: " + text + " }");
  }
}

}  // namespace
}  // namespace corvane::gateway
