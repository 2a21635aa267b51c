#pragma once
// Where the catalog keeps its cache and finds its override files, whether it may go online, and from where it
// downloads the public catalogue. Read from the environment once, when the process-wide handle is built.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::catalog {

// The public catalogue document; CORVANE_CATALOG_URL replaces it (tests point it at a local server).
inline constexpr std::string_view kDefaultCatalogUrl = "https://models.dev/api.json";

// A fetched catalogue younger than this is fresh.
inline constexpr std::chrono::seconds kCatalogMaxAge{86'400};

struct CatalogSettings {
  std::string source_url{kDefaultCatalogUrl};
  std::optional<std::filesystem::path> cache_path;              // <cache dir>/corvane/public-catalog.json
  std::optional<std::filesystem::path> user_overrides_path;     // <config dir>/corvane/models.toml
  std::optional<std::filesystem::path> project_overrides_path;  // CORVANE_CATALOG_PROJECT, or ./.corvane/models.toml
  std::chrono::nanoseconds max_age = kCatalogMaxAge;
  bool offline = false;  // CORVANE_CATALOG_OFFLINE is exactly "1"

  bool operator==(const CatalogSettings&) const = default;
};

// Never fails: a folder that cannot be found leaves its path absent.
CatalogSettings catalog_settings_from_env();

// Whether `url` may serve as the catalogue address: an absolute https address with a host, or plain http to a
// loopback host (localhost, 127.0.0.0/8, [::1]); no user name or password, no fragment.
bool catalog_url_allowed(std::string_view url);

}  // namespace corvane::catalog
