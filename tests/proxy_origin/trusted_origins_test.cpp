/*
 * Checks how the list of trusted browser origins is read from text and from the environment, and
 * how the URL parser beneath it treats other schemes. A good entry is rewritten to the form
 * browsers send in the Origin header, since requests are later matched against that text. One bad
 * entry empties the whole list and yields a single warning that names the entry by its position.
 * The environment tests change a process-wide variable and remove it again after each test.
 */
#include "proxy/origin/trusted_origins.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "proxy/origin/absolute_url.hpp"

namespace corvane::proxy::origin {
namespace CORVANE_UNITY_ID {

// Builds the full warning around a reason, so the cases below list just the part that differs. The
// text carries no line end; the environment test adds the one that printing gives it.
std::string refusal(std::string_view reason) {
  return "Ignoring CORVANE_TRUSTED_ORIGINS: " + std::string(reason) + ". Browser-origin requests will be rejected.";
}

// One configured entry, stored as browsers write it in `Origin`.
TEST(TrustedOrigins, EntriesAreStoredAsBrowsersSerialiseOrigins) {
  // A port is dropped only when it is the default of its own scheme: 80 goes for http, 443 stays.
  // It is compared as a number, so 0080 counts as 80. Empty credentials, as in ":@", count as
  // none. In a short IPv4 form the last number fills the bytes that are left: in 192.168.257 it
  // covers two, and 257 = 1 * 256 + 1 gives 1.1. Likewise 2130706433 = 127 * 16777216 + 1 gives
  // 127.0.0.1.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://LOCALHOST:80/", "http://localhost"},
      {"https://A.TEST:443", "https://a.test"},
      {"http://a.test:443", "http://a.test:443"},
      {"https://a.test:80", "https://a.test:80"},
      {"http://a.test:0080", "http://a.test"},
      {"http://a.test:", "http://a.test"},
      {"http://a.test.", "http://a.test."},
      {"http://%41.test", "http://a.test"},
      {"http://a.\ttest\n", "http://a.test"},
      {"http://:@a.test", "http://a.test"},
      {"http:a.test", "http://a.test"},
      {"http:\\\\a.test\\", "http://a.test"},
      {"http://a.test/.", "http://a.test"},
      {"http://a.test/x/..", "http://a.test"},
      {"http://a.test/x/%2E%2e", "http://a.test"},
      // International names, by UTS #46 (non-transitional: "ß" stays).
      {"https://Bücher.example", "https://xn--bcher-kva.example"},
      {"https://BÜCHER.example", "https://xn--bcher-kva.example"},
      {"https://b%C3%BCcher.example", "https://xn--bcher-kva.example"},
      {"https://XN--BCHER-KVA.example", "https://xn--bcher-kva.example"},
      {"https://straße.example", "https://xn--strae-oqa.example"},
      // IPv4 in every number form.
      {"http://0x7f.1", "http://127.0.0.1"},
      {"http://0177.0.0.1", "http://127.0.0.1"},
      {"http://2130706433", "http://127.0.0.1"},
      {"http://0x7F000001.", "http://127.0.0.1"},
      {"http://127.1:8080", "http://127.0.0.1:8080"},
      {"http://192.168.257", "http://192.168.1.1"},
      {"http://0x", "http://0.0.0.0"},
      // IPv6, compressed at the first longest run of two or more zeros, hexadecimal throughout.
      {"http://[0:0::1]:8080", "http://[::1]:8080"},
      {"http://[ABCD::]", "http://[abcd::]"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]", "http://[1::2:0:0:3:4]"},
      {"http://[1:2:3:4:5:6:0:8]", "http://[1:2:3:4:5:6:0:8]"},
      {"http://[::ffff:1.2.3.4]", "http://[::ffff:102:304]"},
      {"http://[0:0:0:0:0:0:0:0]:80", "http://[::]"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const auto reading = read_trusted_origins(std::string(input));
    EXPECT_EQ(reading.warning, std::nullopt);
    EXPECT_EQ(reading.origins.entries, std::vector<std::string>{expected});
  }
}

TEST(TrustedOrigins, RefusedEntries) {
  const std::string not_origin = "origin entry 1 must be an http or https origin without credentials, a path, query, or fragment";
  const std::string invalid = "origin entry 1 is not a valid origin";
  const std::pair<const char*, const std::string*> cases[] = {
      {"http://u@a.test", &not_origin},
      {"http://:p@a.test", &not_origin},
      {"http://a.test/x", &not_origin},
      {"http://a.test//", &not_origin},
      {"http://a.test/?q", &not_origin},
      {"http://a.test?", &not_origin},
      {"http://a.test#f", &not_origin},
      {"http://a.test#", &not_origin},
      {"ftp://a.test", &not_origin},
      {"ws://a.test", &not_origin},
      {"mailto:someone@a.test", &not_origin},
      {"http://", &invalid},
      {"http://a b", &invalid},
      {"not a url", &invalid},
      {"1http://a.test", &invalid},
      {"http://u@", &invalid},
      {"http://a.test:65536", &invalid},
      {"http://a.test:8o", &invalid},
      {"http://a%25b.test", &invalid},
      {"http://a%20b.test", &invalid},
      {"http://a<b.test", &invalid},
      {"http://[::1", &invalid},
      {"http://[::1]x", &invalid},
      {"http://[1.2.3.4]", &invalid},
      {"http://[1::2::3]", &invalid},
      {"http://1.2.3.256", &invalid},
      {"http://1.2.3.4.5", &invalid},
      {"http://256.1", &invalid},
      {"http://1.2.65536", &invalid},
      {"http://08.1.1.1", &invalid},
      {"http://a.0x", &invalid},
      {"http://a.1", &invalid},
      {"http://xn--a.test", &invalid},
      {"http://%C2%AD", &invalid},
      {"http://%FF.test", &invalid},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    const auto reading = read_trusted_origins(std::string(input));
    EXPECT_EQ(reading.warning, refusal(*error));
    // A refused value must leave nothing trusted, so the warning and an empty list go together.
    EXPECT_TRUE(reading.origins.empty());
  }
}

TEST(TrustedOrigins, ListsFromTheVariable) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> entries;
    std::optional<std::string> warning;
  };
  // Positions count from 1 and include empty entries, so a trailing comma after two origins
  // reports entry 3. Unset is silent, but a set and empty value warns. Unicode spaces such as
  // U+3000 are trimmed like ASCII ones. Repeats are merged after rewriting, with the first
  // position kept. Bad UTF-8, including the overlong form C0 AF, is reported for the whole value
  // without an entry number.
  const Case cases[] = {
      {std::nullopt, {}, std::nullopt},
      {"", {}, refusal("origin entry 1 is empty")},
      {" \t", {}, refusal("origin entry 1 is empty")},
      {"http://a.test,http://b.test,", {}, refusal("origin entry 3 is empty")},
      {"http://a.test,,http://b.test", {}, refusal("origin entry 2 is empty")},
      {"http://a.test,\u3000", {}, refusal("origin entry 2 is empty")},
      {"http://a.test, ftp://b.test",
       {},
       refusal("origin entry 2 must be an http or https origin without credentials, a path, query, or fragment")},
      {"http://a.test,http://b c", {}, refusal("origin entry 2 is not a valid origin")},
      {"http://localhost, http://LOCALHOST:80", {"http://localhost"}, std::nullopt},
      {"https://b.test , http://a.test,https://b.test:443/", {"https://b.test", "http://a.test"}, std::nullopt},
      {"\u00a0http://a.test\u2003", {"http://a.test"}, std::nullopt},
      {"http://a.test,\xff", {}, refusal("value is not valid Unicode")},
      {"\xc0\xaf", {}, refusal("value is not valid Unicode")},
  };
  for (const auto& c : cases) {
    // The placeholder keeps the unset case apart from the empty string in a failure message.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const auto reading = read_trusted_origins(c.value);
    EXPECT_EQ(reading.origins.entries, c.entries);
    EXPECT_EQ(reading.warning, c.warning);
  }
}

class TrustedOriginsEnv : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so a value set in one test cannot leak into later tests of
  // the same process.
  void TearDown() override { platform::env_unset("CORVANE_TRUSTED_ORIGINS"); }
};

TEST_F(TrustedOriginsEnv, WarningGoesToStandardErrorOnce) {
  platform::env_set("CORVANE_TRUSTED_ORIGINS", "http://a.test,http://b.test,");
  ::testing::internal::CaptureStderr();
  const auto origins = trusted_origins_from_env();
  // Comparing the whole captured text also proves that the warning is written once and ends in a
  // single newline.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), refusal("origin entry 3 is empty") + "\n");
  EXPECT_TRUE(origins.empty());
}

TEST_F(TrustedOriginsEnv, GoodOrUnsetValueIsSilent) {
  // The environment the tests are started from may already have a value, so the unset case has to
  // be created.
  platform::env_unset("CORVANE_TRUSTED_ORIGINS");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(trusted_origins_from_env().empty());
  platform::env_set("CORVANE_TRUSTED_ORIGINS", "HTTP://LOCALHOST:80/");
  const auto origins = trusted_origins_from_env();
  // One capture spans both reads, so output from either of them would fail here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(origins.entries, std::vector<std::string>{"http://localhost"});
}

TEST(AbsoluteUrl, OtherSchemesParseWithoutAnOrigin) {
  // There is no "//" after the scheme, so the host is absent. That differs from the file URL
  // below, whose host is present but empty.
  const auto opaque = parse_absolute_url("mailto:someone@a.test");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "mailto");
  EXPECT_EQ(opaque->host, std::nullopt);
  // The scheme is put in lower case for every URL, but host rewriting is for the special schemes.
  const auto with_host = parse_absolute_url("Foo://User@Host:99/");
  ASSERT_TRUE(with_host);
  EXPECT_EQ(with_host->scheme, "foo");
  EXPECT_TRUE(with_host->has_credentials);
  EXPECT_EQ(with_host->host, "Host");  // not a special scheme: the host stays as written
  EXPECT_EQ(with_host->port, 99);
  // A foreign scheme does not make the parser lenient: a space in the host or a letter in the port
  // still fails the parse.
  EXPECT_FALSE(parse_absolute_url("foo://a b/"));
  EXPECT_FALSE(parse_absolute_url("foo://h:x/"));
  const auto file = parse_absolute_url("file://LOCALHOST/");
  ASSERT_TRUE(file);
  // For file URLs the URL standard turns the host localhost into the empty host, here after
  // ignoring case.
  EXPECT_EQ(file->host, "");
  EXPECT_FALSE(parse_absolute_url("file://a b/"));
}

}  // namespace
}  // namespace corvane::proxy::origin
