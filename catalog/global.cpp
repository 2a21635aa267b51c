#include "catalog/global.hpp"

#include "catalog/lookup.hpp"

namespace corvane::catalog {

const std::expected<CatalogHandle, CatalogError>& catalog_global() {
  // Concurrent first callers wait for the one creation.
  static const std::expected<CatalogHandle, CatalogError> global = catalog_handle_new(catalog_settings_from_env());
  return global;
}

std::shared_ptr<const CatalogSnapshot> catalog_snapshot() {
  const auto& handle = catalog_global();
  if (!handle) return nullptr;
  return handle_snapshot(*handle);
}

std::shared_ptr<const CatalogModel> catalog_lookup(std::string_view model) {
  const auto& handle = catalog_global();
  if (!handle) return nullptr;
  auto snapshot = handle_snapshot(*handle);
  const auto* entry = snapshot_lookup(*snapshot, model);
  return entry != nullptr ? catalog_model_from_entry(*entry) : nullptr;
}

std::shared_ptr<const CatalogModel> catalog_resolve(std::string_view model) {
  const auto& handle = catalog_global();
  if (!handle) return nullptr;
  auto snapshot = handle_snapshot(*handle);
  const auto* entry = snapshot_resolve(*snapshot, model);
  return entry != nullptr ? catalog_model_from_entry(*entry) : nullptr;
}

}  // namespace corvane::catalog
