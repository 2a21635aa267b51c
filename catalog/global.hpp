#pragma once
// The process-wide catalogue and the lookups the rest of the program uses.
#include <expected>
#include <memory>
#include <string_view>

#include "catalog/error.hpp"
#include "catalog/handle.hpp"
#include "catalog/model.hpp"

namespace corvane::catalog {

// Created by the first call, from the environment and the models.toml files; the outcome, handle or error, is kept
// for the rest of the run, so a broken models.toml disables the catalogue until the process ends.
const std::expected<CatalogHandle, CatalogError>& catalog_global();

// A copy of the entry for `model` in the current snapshot, or nullptr (also when the catalogue is unavailable).
std::shared_ptr<const CatalogModel> catalog_lookup(std::string_view model);

// catalog_lookup with the variant-suffix fallback.
std::shared_ptr<const CatalogModel> catalog_resolve(std::string_view model);

}  // namespace corvane::catalog
