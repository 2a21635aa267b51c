#include "catalog/settings.hpp"

#include <gtest/gtest.h>

#include "catalog_cache/support.hpp"

namespace corvane::catalog {
namespace CORVANE_UNITY_ID {

using testing::ScopedEnv;

TEST(CatalogSettings, PathsFollowHomeAndXdg) {
  ScopedEnv env;
  env.set("HOME", "/home/tester");
  env.unset("XDG_CONFIG_HOME");
  env.unset("XDG_CACHE_HOME");
  env.unset("CORVANE_CATALOG_PROJECT");
  env.unset("CORVANE_CATALOG_URL");
  auto s = catalog_settings_from_env();
  EXPECT_EQ(s.cache_path, std::filesystem::path("/home/tester/.cache/corvane/public-catalog.json"));
  EXPECT_EQ(s.user_overrides_path, std::filesystem::path("/home/tester/.config/corvane/models.toml"));
  EXPECT_EQ(s.project_overrides_path, std::filesystem::current_path() / ".corvane/models.toml");
  EXPECT_EQ(s.source_url, kDefaultCatalogUrl);
  EXPECT_EQ(s.max_age, std::chrono::seconds(86'400));

  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("XDG_CACHE_HOME", "/cache");
  s = catalog_settings_from_env();
  EXPECT_EQ(s.cache_path, std::filesystem::path("/cache/corvane/public-catalog.json"));
  EXPECT_EQ(s.user_overrides_path, std::filesystem::path("/cfg/corvane/models.toml"));

  // Relative XDG values are not folders by the XDG rules; the home fallback applies.
  env.set("XDG_CACHE_HOME", "");
  env.set("XDG_CONFIG_HOME", "relative");
  s = catalog_settings_from_env();
  EXPECT_EQ(s.cache_path, std::filesystem::path("/home/tester/.cache/corvane/public-catalog.json"));
  EXPECT_EQ(s.user_overrides_path, std::filesystem::path("/home/tester/.config/corvane/models.toml"));
}

TEST(CatalogSettings, ProjectFileIsTakenAsGiven) {
  ScopedEnv env;
  env.set("CORVANE_CATALOG_PROJECT", "/work/p/custom.toml");
  EXPECT_EQ(catalog_settings_from_env().project_overrides_path, std::filesystem::path("/work/p/custom.toml"));
  env.set("CORVANE_CATALOG_PROJECT", "");
  EXPECT_EQ(catalog_settings_from_env().project_overrides_path, std::filesystem::path());
}

TEST(CatalogSettings, OfflineOnlyForExactlyOne) {
  ScopedEnv env;
  env.unset("CORVANE_CATALOG_OFFLINE");
  EXPECT_FALSE(catalog_settings_from_env().offline);
  const std::pair<const char*, bool> cases[] = {{"1", true},   {"true", false}, {"TRUE", false},
                                                {"0", false},  {"1 ", false},   {" 1", false},
                                                {"01", false}, {"", false},     {"yes", false}};
  for (const auto& [value, offline] : cases) {
    env.set("CORVANE_CATALOG_OFFLINE", value);
    EXPECT_EQ(catalog_settings_from_env().offline, offline) << '"' << value << '"';
  }
}

TEST(CatalogSettings, CatalogUrlSetting) {
  ScopedEnv env;
  env.set("CORVANE_CATALOG_URL", "http://127.0.0.1:8080/api.json");
  EXPECT_EQ(catalog_settings_from_env().source_url, "http://127.0.0.1:8080/api.json");
  env.set("CORVANE_CATALOG_URL", "");
  EXPECT_EQ(catalog_settings_from_env().source_url, kDefaultCatalogUrl);
}

TEST(CatalogSettings, AllowedCatalogAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://models.example/api.json", true},
      {"HTTPS://models.example/api.json", true},
      {"http://127.0.0.1:9000/api.json", true},
      {"http://127.5.6.7/api.json", true},
      {"http://localhost:9000/api.json", true},
      {"http://[::1]:9000/api.json", true},
      {"http://models.example/api.json", false},  // credentials-free, but in the clear to a remote host
      {"http://10.0.0.1/api.json", false},
      {"http://localhost.evil.example/api.json", false},
      {"ftp://models.example/api.json", false},
      {"file:///etc/passwd", false},
      {"https://user:secret@models.example/api.json", false},
      {"https:///api.json", false},
      {"models.example/api.json", false},
      {"https://models.example/api.json#frag", false},
      {"https://models.example/a\r\nX: 1", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(catalog_url_allowed(url), allowed) << url;
}

}  // namespace
}  // namespace corvane::catalog
