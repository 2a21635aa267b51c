/*
 * Builds the catalogue settings from the environment and decides which addresses may be downloaded
 * from. The two are separate: a source address taken from the environment is stored unchecked, and
 * refresh_catalog calls catalog_url_allowed before it fetches.
 */
#include "catalog/settings.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/env.hpp"
#include "platform/loopback.hpp"
#include "platform/paths.hpp"

namespace corvane::catalog {
namespace {

// ERANGE means the buffer was too small, so it doubles from 4096 bytes up to 1 MiB before giving
// up.
std::optional<std::filesystem::path> working_dir() {
  std::vector<char> buffer(4096);
  while (true) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::filesystem::path(buffer.data());
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}


}  // namespace

bool catalog_url_allowed(std::string_view text) {
  // Control characters and blanks never belong in an address we hand to the HTTP client.
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  if (url.has_userinfo()) return false;  // credentials would travel inside the address
  if (url.has_fragment()) return false;
  // Schemes ignore case, so "HTTPS" must match as well.
  const std::string scheme = url.scheme();
  if (ascii_iequals(scheme, "https")) return true;
  if (ascii_iequals(scheme, "http")) return platform::is_loopback_host(url);
  return false;
}

CatalogSettings catalog_settings_from_env() {
  CatalogSettings settings;
  if (auto dir = platform::user_cache_dir()) settings.cache_path = *dir / "corvane" / "public-catalog.json";
  if (auto dir = platform::user_config_dir()) settings.user_overrides_path = *dir / "corvane" / "models.toml";
  // The variable names the file itself, not a folder, and the working directory is looked up only
  // without it.
  if (auto project = platform::env_get("CORVANE_CATALOG_PROJECT")) {
    settings.project_overrides_path = std::filesystem::path(*project);
  } else if (auto cwd = working_dir()) {
    settings.project_overrides_path = *cwd / ".corvane" / "models.toml";
  }
  settings.offline = platform::env_flag_exact_one("CORVANE_CATALOG_OFFLINE");
  // An empty variable keeps the default address.
  if (auto url = platform::env_get("CORVANE_CATALOG_URL"); url && !url->empty()) settings.source_url = *url;
  return settings;
}

}  // namespace corvane::catalog
