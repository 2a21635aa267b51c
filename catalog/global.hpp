#pragma once
// The process-wide catalogue and the lookups the rest of the program uses.
#include <expected>
#include <memory>
#include <string_view>

#include "catalog/error.hpp"
#include "catalog/handle.hpp"
#include "catalog/model.hpp"
#include "catalog/snapshot.hpp"

namespace corvane::catalog {

// Created by the first call, from the environment and the models.toml files; the outcome, handle or error, is kept
// for the rest of the run, so a broken models.toml disables the catalogue until the process ends.
const std::expected<CatalogHandle, CatalogError>& catalog_global();

// The current snapshot, or nullptr when the catalogue is unavailable. Hot paths look entries up in it in place
// (snapshot_resolve) and keep the pointer only while they hold the snapshot, instead of copying whole entries.
std::shared_ptr<const CatalogSnapshot> catalog_snapshot();

// The entry for `model` in the current snapshot, or nullptr (also when the catalogue is unavailable). It is a copy
// of the snapshot's entry, shared by the calls that look the same model up in the same snapshot.
std::shared_ptr<const CatalogModel> catalog_lookup(std::string_view model);

// catalog_lookup with the variant-suffix fallback.
std::shared_ptr<const CatalogModel> catalog_resolve(std::string_view model);

}  // namespace corvane::catalog
