#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace CORVANE_UNITY_ID {

using corvane::platform::Url;

constexpr const char* kBase = "https://normalize.invalid/schema";

struct ResolveCase {
  const char* input;
  const char* expected;  // nullptr: the reference is refused
};

TEST(Url, ResolvesReferencesAgainstABase) {
  const auto base = Url::parse(kBase);
  ASSERT_TRUE(base.has_value());
  const ResolveCase cases[] = {
      {"item.json", "https://normalize.invalid/item.json"},
      {"#frag", "https://normalize.invalid/schema#frag"},
      {"item.json#", "https://normalize.invalid/item.json#"},
      {"../a/./b", "https://normalize.invalid/a/b"},
      {"#a b", "https://normalize.invalid/schema#a%20b"},
      {"urn:x:y", "urn:x:y"},
      {"http://[", nullptr},
      {"", "https://normalize.invalid/schema"},
      {"//other.invalid/x", "https://other.invalid/x"},
      {"\\\\other.invalid\\x\\y", "https://other.invalid/x/y"},
      {"/%2e%2E/x/%2e/y", "https://normalize.invalid/x/y"},
      {"a/..", "https://normalize.invalid/"},
      {"?q= a'\"#f`", "https://normalize.invalid/schema?q=%20a%27%22#f%60"},
      {"p q^{}", "https://normalize.invalid/p%20q%5E%7B%7D"},
      {"\xC3\xA9", "https://normalize.invalid/%C3%A9"},
      {"  \t item\n.json ", "https://normalize.invalid/item.json"},
      {"HTTPS://Other.INVALID:443/a", "https://other.invalid/a"},
      {"http://other.invalid:80/", "http://other.invalid/"},
      {"http://other.invalid:8080", "http://other.invalid:8080/"},
      {"http://other.invalid:65536/", nullptr},
      {"http://other.invalid:8x/", nullptr},
      {"http://%4F.invalid/", "http://o.invalid/"},
      {"http://a b/", nullptr},
      {"http://a%25b/", nullptr},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://1.2.3.4.5/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1::2::3]/", nullptr},
      {"http://user:pa ss@other.invalid/", "http://user:pa%20ss@other.invalid/"},
      {"http://@/", nullptr},
      {"http:", nullptr},
      {"http://caf\xC3\xA9.invalid/", "http://xn--caf-dma.invalid/"},
      {"http://XN--CAF-DMA.invalid/", "http://xn--caf-dma.invalid/"},
      {"http://xn--a.invalid/", nullptr},
      {"http://caf%C3%A9.invalid/", "http://xn--caf-dma.invalid/"},
      {"foo://Host/p/../q", "foo://Host/q"},
      {"foo:/a/../b", "foo:/b"},
      {"foo:x ?z", "foo:x%20?z"},
      {"foo:x y?z", "foo:x y?z"},
      {"foo:x y", "foo:x y"},
      {"foo://a b/", nullptr},
      {"file:///tmp/a/../b", "file:///tmp/b"},
      {"file://localhost/c|/x", "file:///c:/x"},
      {"mailto:someone@example.invalid", "mailto:someone@example.invalid"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input, &*base);
    if (c.expected == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << c.input;
      EXPECT_EQ(url->href(), c.expected) << c.input;
    }
  }
}

TEST(Url, ARelativeReferenceNeedsAHierarchicalBase) {
  EXPECT_FALSE(Url::parse("item.json").has_value());
  const auto opaque = Url::parse("urn:x:y#old");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(Url::parse("item.json", &*opaque).has_value());
  const auto fragment_only = Url::parse("#new", &*opaque);
  ASSERT_TRUE(fragment_only.has_value());
  EXPECT_EQ(fragment_only->href(), "urn:x:y#new");
}

TEST(Url, ReadsClearsAndSetsTheFragment) {
  auto url = Url::parse("https://normalize.invalid/item.json#a%20b");
  ASSERT_TRUE(url.has_value());
  ASSERT_TRUE(url->fragment().has_value());
  EXPECT_EQ(*url->fragment(), "a%20b");
  EXPECT_EQ(url->without_fragment(), "https://normalize.invalid/item.json");

  url->clear_fragment();
  EXPECT_FALSE(url->has_fragment());
  EXPECT_EQ(url->href(), "https://normalize.invalid/item.json");

  url->set_fragment("x y<z>");
  EXPECT_EQ(url->href(), "https://normalize.invalid/item.json#x%20y%3Cz%3E");
  url->set_fragment("");
  EXPECT_EQ(url->href(), "https://normalize.invalid/item.json#");
  EXPECT_EQ(url->fragment(), std::optional<std::string>(""));

  // The fragment set by hand reads back like the same text parsed as a reference.
  const auto parsed = Url::parse("#x y<z>", &*url);
  url->set_fragment("x y<z>");
  EXPECT_EQ(parsed->href(), url->href());
}

}  // namespace
