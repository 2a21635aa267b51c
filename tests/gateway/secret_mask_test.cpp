#include "gateway/secret_mask.hpp"

#include <gtest/gtest.h>

#include "gateway/gateway_error.hpp"

namespace corvane::gateway {
namespace CORVANE_UNITY_ID {

TEST(SecretMask, RememberedCredentialsAreReplacedByTheirMasks) {
  remember_secret("  sk-maskprobe-0123456789abcdef\n");
  remember_secret("sk-maskprobe-0123456789abcdef-longer");  // holds the first one
  remember_secret("ShortOne");                             // 8 bytes: masked as "****"
  remember_secret("Short12");                              // 7 bytes: left alone
  const std::pair<std::string, std::string> cases[] = {
      {"Incorrect API key provided: sk-maskprobe-0123456789abcdef.", "Incorrect API key provided: sk-m...cdef."},
      {"Authorization: Bearer sk-maskprobe-0123456789abcdef", "Authorization: Bearer sk-m...cdef"},
      {"sk-maskprobe-0123456789abcdef-longer", "sk-m...nger"},
      {"a sk-maskprobe-0123456789abcdefsk-maskprobe-0123456789abcdef b", "a sk-m...cdefsk-m...cdef b"},
      {"ShortOne and Short12", "**** and Short12"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

TEST(SecretMask, EveryJsonSpellingOfACredentialIsMasked) {
  remember_secret("sk-ant-escprobe-0123456789");
  remember_secret("k\xC3\xA9y/\xF0\x9F\x94\x91-escprobe");  // "kéy/🔑-escprobe": non-ASCII, an escapable "/"
  const std::pair<std::string, std::string> cases[] = {
      {R"(key sk\u002dant\u002descprobe\u002d0123456789 revoked)", "key sk-a...6789 revoked"},
      {R"(key \u0073\u006B-ant-escprobe-012345678\u0039)", "key sk-a...6789"},
      {R"(quoted again: sk\\u002Dant\\u002Descprobe-0123456789.)", "quoted again: sk-a...6789."},
      {R"(k\u00e9y\/\ud83d\udd11-escprobe)", "k\xC3\xA9y...robe"},
      {R"(k\u00E9y/\uD83D\uDD11\u002descprobe)", "k\xC3\xA9y...robe"},
      // Near misses stay as they are: another character, a broken escape, a lone half of a pair.
      {R"(sk\u002dant\u002descprobe\u002d012345678X)", R"(sk\u002dant\u002descprobe\u002d012345678X)"},
      {R"(sk\u002ant-escprobe-0123456789)", R"(sk\u002ant-escprobe-0123456789)"},
      {R"(k\u00e9y/\ud83d-escprobe)", R"(k\u00e9y/\ud83d-escprobe)"},
      {R"(\\\\\\ plain)", R"(\\\\\\ plain)"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;
}

TEST(SecretMask, UpstreamErrorTextsAreMaskedWhenTheErrorIsMade) {
  remember_secret("gw-maskprobe-secret-token");
  EXPECT_EQ(GatewayError::provider_error(401, R"({"error":"bad key gw-maskprobe-secret-token"})").text,
            R"({"error":"bad key gw-m...oken"})");
  EXPECT_EQ(GatewayError::stream("token gw-maskprobe-secret-token expired").display(),
            "stream error: token gw-m...oken expired");
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::gateway
