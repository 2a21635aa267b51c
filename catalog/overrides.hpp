#pragma once
// The user's and the project's models.toml: model data and aliases that override every other layer.
#include <expected>
#include <string_view>

#include "catalog/error.hpp"
#include "catalog/settings.hpp"
#include "catalog/snapshot.hpp"

namespace corvane::catalog {

// Reads the user file, then the project file, into `overrides`. A missing file is skipped; the first error ends the
// load (so a broken user file keeps the project file from being read).
std::expected<void, CatalogError> load_local_overrides(const CatalogSettings& settings, CatalogSnapshot& overrides);

// Validates the whole text of one file, then applies it to `overrides`; on error nothing of it is applied.
std::expected<void, CatalogError> parse_local_overrides(CatalogSnapshot& overrides, std::string_view text);

}  // namespace corvane::catalog
