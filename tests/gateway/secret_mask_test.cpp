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

// Each level of quoting is read as JSON string content reads it, whatever its writer chose to escape: a key holding
// "/" stays masked when a writer escaped "/" at one level and not at the next. Rows marked as guards held before.
TEST(SecretMask, EachLevelOfQuotingIsReadAsItsWriterSpeltIt) {
  remember_secret("sk-abc/def+ghi/0123456789");
  remember_secret(R"(sk-q"s/lash-0123456789AB)");
  struct Row {
    const char* text;
    const char* masked;
    bool guard;
  };
  const Row rows[] = {
      {R"(sk-abc\/def+ghi\/0123456789)", "sk-a...6789", true},
      // An inner writer escaped "/", the outer ones did not.
      {R"(key sk-abc\\/def+ghi\\/0123456789!)", "key sk-a...6789!", false},
      {R"(key sk-abc\\\\/def+ghi\\\\/0123456789!)", "key sk-a...6789!", false},
      // Every writer escaped "/", or the outer one spelt it "\u002f".
      {R"(sk-abc\\\/def+ghi\\\/0123456789)", "sk-a...6789", false},
      {R"(sk-abc\\\\\\\/def+ghi\\\\\\\/0123456789)", "sk-a...6789", false},
      {R"(sk-abc\\\\\\u002fdef+ghi\\\\\\u002F0123456789)", "sk-a...6789", false},
      // A key holding both a quote and "/", under outer writers that escape "/".
      {R"(sk-q\"s\/lash-0123456789AB)", "sk-q...89AB", true},
      {R"(sk-q\\\"s\\\/lash-0123456789AB)", "sk-q...89AB", false},
      {R"(sk-q\\\\\\\"s\\\/lash-0123456789AB)", "sk-q...89AB", false},
      // Near misses: a backspace, broken escapes, a backslash then an escape.
      {R"(sk-a\bc/def+ghi/0123456789)", R"(sk-a\bc/def+ghi/0123456789)", true},
      {R"(sk-abc\q/def+ghi/0123456789)", R"(sk-abc\q/def+ghi/0123456789)", true},
      {R"(sk-abc/\\\u0064ef+ghi/0123456789)", R"(sk-abc/\\\u0064ef+ghi/0123456789)", true},
      {R"(sk-abc\u002/def+ghi/0123456789)", R"(sk-abc\u002/def+ghi/0123456789)", true},
  };
  for (const Row& row : rows) EXPECT_EQ(mask_secrets(row.text), row.masked) << row.text << (row.guard ? " (guard)" : "");

  // The 401 an upstream answered, its inner error written by a writer that escapes "/": the body still parses and
  // its message reads with the key masked at the inner level.
  const std::string body = mask_secrets(
      R"({"error": {"message": "upstream: {\"error\": {\"message\": \"Incorrect API key provided: )"
      R"(sk-abc\\/def+ghi\\/0123456789\"}}", "type": "invalid_request_error"}})");
  const auto outer = nlohmann::json::parse(body, nullptr, false);
  ASSERT_FALSE(outer.is_discarded()) << body;
  const std::string message = outer["error"]["message"];
  const auto inner = nlohmann::json::parse(message.substr(message.find('{')), nullptr, false);
  ASSERT_FALSE(inner.is_discarded()) << message;
  EXPECT_EQ(inner["error"]["message"], "Incorrect API key provided: sk-a...6789") << body;
}

// All matches at every depth are gathered before any is masked, and the longer key is kept: a shorter key it holds
// never cuts into its spelling, whichever depth each is read at.
TEST(SecretMask, TheLongerKeyIsMaskedWhateverTheDepthOfEach) {
  remember_secret(R"(sk-q"uote-ABCDEFGHIJKLMNOP)");
  remember_secret("uote-ABCDEFGHIJKLMNOP");
  const std::pair<std::string, std::string> cases[] = {
      {R"(sk-q\"uote-ABCDEFGHIJKLMNOP)", "sk-q...MNOP"},
      {R"(sk-q\\\"uote-ABCDEFGHIJKLMNOP)", "sk-q...MNOP"},
      {R"(sk-q\u0022uote-ABCDEFGHIJKLMNOP)", "sk-q...MNOP"},
      {R"(sk-q"uote-ABCDEFGHIJKLMNOP)", "sk-q...MNOP"},
      {R"(sk-Q\"uote-ABCDEFGHIJKLMNOP)", R"(sk-Q\"uote...MNOP)"},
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

// A list of its own: the process's list holds keys with a backslash, which would make the mask read every run.
// However long the run of backslashes before it, a key spelt one level down is found (after an odd run, the
// lone backslash one level down is a broken escape, which stands for nothing).
TEST(SecretMask, AKeyRightAfterALongRunOfBackslashesIsFound) {
  SecretMask mask;
  mask.remember("sk-abc/def+ghi/0123456789");
  const std::string spelt = R"(sk-abc\/def+ghi\/0123456789)";
  for (const std::size_t run : {1, 2, 90, 100, 160, 161, 200, 400, 4000, 4001}) {
    const std::string slashes(run, '\\');
    EXPECT_EQ(mask.mask("upstream: " + slashes + spelt + " end"), "upstream: " + slashes + "sk-a...6789 end") << run;
    EXPECT_EQ(mask.mask(slashes + spelt), slashes + "sk-a...6789") << run;
  }
}

// Spellings that overlap are masked as one stretch in the form of the longest key among them, so no end a mask
// keeps completes another key; masking again changes nothing.
TEST(SecretMask, OverlappingSpellingsAreMaskedAsOneStretch) {
  SecretMask mask;
  mask.remember("1xxxxxxxsk-1");
  mask.remember("sk-1yyyyyyyyyyyy");
  const std::pair<std::string, std::string> cases[] = {
      {"key 1xxxxxxxsk-1yyyyyyyyyyyy end", "key sk-1...yyyy end"},
      {"key 1xxxxxxxsk-1xxxxxxxsk-1 end", "key 1xxx...sk-1 end"},          // a key ending as it starts, twice
      {"1xxxxxxxsk-1xxxxxxxsk-1xxxxxxxsk-1", "1xxx...sk-1"},
      {"key 1xxxxxxxsk-1 sk-1yyyyyyyyyyyy end", "key 1xxx...sk-1 sk-1...yyyy end"},  // apart: each its own
      {"1xxxxxxx1xxxxxxxsk-1yyyyyyyyyyyy", "1xxx...sk-1...yyyy"},         // the mask's head completes a key
      {R"(a 1xxxxxxxsk\u002d1yyyyyyyyyyyy b)", "a sk-1...yyyy b"},        // one spelt a level down
  };
  for (const auto& [text, masked] : cases) {
    EXPECT_EQ(mask.mask(text), masked) << text;
    EXPECT_EQ(mask.mask(mask.mask(text)), mask.mask(text)) << text;
  }
}

// An escape of a character a key holds is read no further where the characters right beside it differ from the
// key's there; where they agree, or cannot be told from one byte (another escape, the text's edge, a run of
// backslashes), the key spelt through it is still found.
TEST(SecretMask, KeysAreFoundThroughEscapesBesideOtherEscapesAndTheTextsEdges) {
  SecretMask mask;
  mask.remember(R"(q/"x+1234/zz)");
  mask.remember(R"("start-key-99)");
  mask.remember(R"(kk\ll"mm/nn)");
  const std::pair<std::string, std::string> cases[] = {
      {R"(q\/\"x+1234\/zz)", R"(q/\"x...4/zz)"},                  // escapes side by side, from edge to edge
      {R"(say q\/\u0022x+1234/zz.)", R"(say q/\"x...4/zz.)"},
      {R"(q/\\u0022x+1234/zz)", R"(q/\\\"x...4/zz)"},            // a run of two: the quote is read a level down
      {R"(q\/\"x+1234\/zY q\/\"y+1234\/zz)", R"(q\/\"x+1234\/zY q\/\"y+1234\/zz)"},
      {R"(\"start-key-99)", R"(\"sta...y-99)"},
      {R"(a\"start-key-99\")", R"(a\"sta...y-99\")"},
      {R"(kk\\ll\"mm/nn)", R"(kk\\l...m/nn)"},
      {R"(kk\\\\ll\\\"mm/nn)", R"(kk\\\\l...m/nn)"},
      {R"(kk\\lx\"mm/nn kk\\\\lx)", R"(kk\\lx\"mm/nn kk\\\\lx)"},
  };
  for (const auto& [text, masked] : cases) {
    EXPECT_EQ(mask.mask(text), masked) << text;
    EXPECT_EQ(mask.mask(mask.mask(text)), mask.mask(text)) << text;
  }
}

TEST(SecretMask, KeysThatBeginOrGoOnAlikeAreEachFoundThroughTheirEscapes) {
  SecretMask mask;
  for (const char* key : {"one1/shared-end", "two2/shared-end", "same-start/A1x", "same-start/B2y", R"(x/"yz12345)"}) {
    mask.remember(key);
  }
  const std::pair<std::string, std::string> cases[] = {
      {R"(two2\/shared-end)", "two2...-end"},
      {R"(one1\/shared-en two2\/shared-end)", R"(one1\/shared-en two2...-end)"},  // the first one short of its end
      {R"(one1\/shared-enX)", R"(one1\/shared-enX)"},
      {R"(same-start\/A1 same-start\/B2y)", R"(same-start\/A1 same.../B2y)"},
      {R"(x\/\"yz12345)", R"(x/\"y...2345)"},
      // The slash read one level down, the quote two: the key is spelt two levels down only.
      {R"(x\/\\"yz12345)", R"(x/\\\"y...2345)"},
      {R"(x\/\\"yz1234)", R"(x\/\\"yz1234)"},
  };
  for (const auto& [text, masked] : cases) {
    EXPECT_EQ(mask.mask(text), masked) << text;
    EXPECT_EQ(mask.mask(mask.mask(text)), mask.mask(text)) << text;
  }
}

// A key spelt through an escape ends at a character the text after it holds, or one an escape gives, maybe only
// levels further down: escapes with no key's last character within a key's reach are read no further, and every
// other is.
TEST(SecretMask, KeysAreFoundThroughEscapesWhereverTheirLastCharacterIsSpelt) {
  // Each key on a list of its own: another key's last character would have its escapes read anyway.
  const std::string far(30, ' ');
  const struct {
    std::string key;
    std::string text;
    std::string masked;
  } cases[] = {
      {"kz/abcdefghE", R"(kz\/abcdefghE)", "kz/a...fghE"},
      {"kz/abcdefghE", R"(kz\/abcdefgh\u0045)", "kz/a...fghE"},
      {"kz/abcdefghE", R"(x kz\/abcdefgh\u0045\/ y)", R"(x kz/a...fghE\/ y)"},
      // Two levels down: the escape's "u", or its last hex digit, given by an escape one level down.
      {"kz/abcdefghE", R"(kz\/abcdefgh\\\u00750045)", "kz/a...fghE"},
      {"kz/abcdefghE", R"(kz\/abcdefgh\\u004\u0035)", "kz/a...fghE"},
      {"a/b/c/d/e/fgE", R"(a\/b\/c\/d\/e\/fgE)", "a/b/.../fgE"},
      // The last character is the escape's own.
      {"kz-abcdefgh/", R"(kz-abcdefgh\/)", "kz-a...fgh/"},
      {"kz-abcdefgh/", R"(kz-abcdefgh\\\/)", "kz-a...fgh/"},
      {"qq\"rrssttuu\n", R"(qq\"rrssttuu\n)", R"(qq\"r...ttuu\n)"},
      {"qq\"rrssttuu\n", R"(qq\\\"rrssttuu\\n)", R"(qq\\\"r...ttuu\\n)"},
      // Too far after it for any key.
      {"kz/abcdefghE", R"(kz\/abcdefgh)" + far + "E", R"(kz\/abcdefgh)" + far + "E"},
      {"a/b/c/d/e/fgE", R"(a\/b\/c\/d\/e\/fg)" + far + "E", R"(a\/b\/c\/d\/e\/fg)" + far + "E"},
  };
  for (const auto& [key, text, masked] : cases) {
    SecretMask mask;
    mask.remember(key);
    EXPECT_EQ(mask.mask(text), masked) << text;
    EXPECT_EQ(mask.mask(mask.mask(text)), mask.mask(text)) << text;
  }
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::gateway
