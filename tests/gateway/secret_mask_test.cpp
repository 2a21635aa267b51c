#include "gateway/secret_mask.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// A key may hold the two characters JSON must escape: each is found however it is spelt, at any depth of quoting,
// and the mask goes in spelt at that depth, so the JSON around it still reads.
TEST(SecretMask, KeysHoldingABackslashOrAQuoteAreMaskedInEverySpelling) {
  remember_secret(R"(sk-back\slash-0123456789abc)");
  remember_secret(R"(sk-q"uote\both-0123456789)");
  remember_secret(R"(q"\kmaskprobe-42)");  // its mask holds both
  const std::pair<std::string, std::string> cases[] = {
      {R"(key sk-back\slash-0123456789abc.)", "key sk-b...9abc."},
      {R"("sk-back\\slash-0123456789abc")", R"("sk-b...9abc")"},
      {R"("sk-back\u005cslash-0123456789abc")", R"("sk-b...9abc")"},
      {R"("sk\u002Dback\u005Cslash\u002d0123456789abc")", R"("sk-b...9abc")"},
      {R"(\"sk-back\\\\slash-0123456789abc\")", R"(\"sk-b...9abc\")"},
      {R"(\"sk-back\\u005cslash-0123456789abc\")", R"(\"sk-b...9abc\")"},
      {R"(sk-q"uote\both-0123456789)", "sk-q...6789"},
      {R"("sk-q\"uote\\both-0123456789")", R"("sk-q...6789")"},
      {R"("sk-q\u0022uote\u005cboth-0123456789")", R"("sk-q...6789")"},
      {R"("sk\u002dq\"uote\u005Cboth-\u0030123456789")", R"("sk-q...6789")"},
      {R"(\"sk-q\\\"uote\\\\both-0123456789\")", R"(\"sk-q...6789\")"},
      {R"(q"\kmaskprobe-42)", R"(q"\k...e-42)"},
      {R"("q\"\\kmaskprobe-42")", R"("q\"\\k...e-42")"},
      {R"(\"q\\\"\\\\kmaskprobe-42\")", R"(\"q\\\"\\\\k...e-42\")"},
      // After an escaped backslash of the text's own.
      {R"("path\\sk-back\\slash-0123456789abc")", R"("path\\sk-b...9abc")"},
      // Spellings of other texts stay: "\b" is a backspace, "\\\s" a backslash and a broken escape.
      {R"("sk-q\"uote\both-0123456789")", R"("sk-q\"uote\both-0123456789")"},
      {R"("sk-back\\\slash-0123456789abc")", R"("sk-back\\\slash-0123456789abc")"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(mask_secrets(text), masked) << text;

  // A whole error body: it still parses, and reads with the key masked.
  const std::string body = mask_secrets(
      R"({"error":{"message":"Incorrect API key provided: sk-q\"uote\\both-0123456789 and )"
      R"(sk-back\u005cslash-0123456789abc"}})");
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << body;
  EXPECT_EQ(parsed["error"]["message"], "Incorrect API key provided: sk-q...6789 and sk-b...9abc") << body;
}

// A text made to cost: long runs of backslashes and many near starts are read in one pass per depth.
TEST(SecretMask, LongRunsOfBackslashesAreReadOnce) {
  remember_secret(R"(sk-back\slash-0123456789abc)");
  std::string text(1 << 18, '\\');
  text += R"(sk-back\\slash-0123456789abc)";
  const std::string masked = mask_secrets(text);
  EXPECT_EQ(masked.find("0123456789abc"), std::string::npos);
  std::string starts;
  for (int i = 0; i < 100000; ++i) starts += R"(sk-back\\slas)";
  EXPECT_EQ(mask_secrets(starts), starts);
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
