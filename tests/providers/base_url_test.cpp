/*
 * Checks which base URLs the providers accept and which one a cloud provider ends up using. The
 * first test runs a table of texts through the validator alone. The second sets override variables
 * and compares the configured, default and built-in URLs, so each block depends on the variable
 * set just before it.
 */
#include "providers/base_url.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "providers/scoped_env.hpp"

namespace corvane::providers {
namespace CORVANE_UNITY_ID {

TEST(BaseUrl, Validation) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.example.com/v1", true},
      {"HTTPS://api.example.com", true},
      {"https://api.example.com:8443/v1/", true},
      {"http://127.0.0.1:8000/v1", true},
      {"http://127.9.9.9", true},
      {"http://localhost:3000", true},
      {"http://LOCALHOST./v1", true},
      {"http://[::1]:8080/v1", true},
      {"http://api.example.com/v1", false},  // a key would travel in the clear
      {"http://10.0.0.1/v1", false},
      {"http://localhost.example.com", false},
      {"ftp://api.example.com", false},
      {"https://user@api.example.com", false},
      {"https://user:pw@api.example.com", false},
      {"https://api.example.com/v1?key=1", false},
      {"https://api.example.com/v1#frag", false},
      {"https:///v1", false},
      {"api.example.com/v1", false},
      {"/v1", false},
      {"", false},
      {" https://api.example.com", false},
      {"https://api.example.com/v1\r\nX: y", false},
  };
  for (const auto& [text, ok] : cases) {
    auto result = validated_base_url(text);
    EXPECT_EQ(result.has_value(), ok) << text;
    // A failed EXPECT_EQ does not stop the loop, so result is tested again before it is
    // dereferenced.
    if (ok && result) {
      EXPECT_EQ(*result, text);  // kept as given, not normalised
    }
  }
}

TEST(BaseUrl, CloudOverrides) {
  testing::ScopedEnv env;
  env.set("CORVANE_OPENAI_BASE_URL", nullptr);
  EXPECT_EQ(configured_base_url("openai").value(), builtin_base_url("openai"));
  EXPECT_TRUE(builtin_base_url("openai").starts_with("https://"));
  EXPECT_TRUE(builtin_base_url("openrouter").ends_with("/api/v1"));
  EXPECT_TRUE(builtin_base_url("gemini").ends_with("/v1beta"));

  // An empty value means no override here, although the validator itself rejects "".
  env.set("CORVANE_OPENAI_BASE_URL", "");
  EXPECT_EQ(configured_base_url("openai").value(), builtin_base_url("openai"));

  env.set("CORVANE_OPENAI_BASE_URL", "http://127.0.0.1:9999/v1");
  EXPECT_EQ(configured_base_url("openai").value(), "http://127.0.0.1:9999/v1");
  EXPECT_EQ(default_base_url("openai"), "http://127.0.0.1:9999/v1");

  // Plain http to a remote host is refused: configured_base_url reports the variable, while
  // default_base_url falls back to the built-in URL.
  env.set("CORVANE_XAI_BASE_URL", "http://mock.example.com/v1");
  ASSERT_FALSE(configured_base_url("xai").has_value());
  EXPECT_EQ(configured_base_url("xai").error().variable, "CORVANE_XAI_BASE_URL");
  EXPECT_EQ(default_base_url("xai"), builtin_base_url("xai"));
}

}  // namespace
}  // namespace corvane::providers
