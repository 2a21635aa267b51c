/*
 * Answers model lookups from one process-wide handle. Each call takes the handle's current
 * snapshot, asks a per-thread memo for an earlier answer, and otherwise searches the snapshot and
 * stores a shared copy of the entry.
 */
#include "catalog/global.hpp"

#include "catalog/lookup.hpp"
#include "catalog/snapshot_memo.hpp"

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

namespace {

std::shared_ptr<const CatalogModel> memo_lookup(std::string_view model, bool resolve) {
  const auto& handle = catalog_global();
  if (!handle) return nullptr;
  auto snapshot = handle_snapshot(*handle);
  thread_local SnapshotMemo<std::shared_ptr<const CatalogModel>> memo;
  // The kind is part of the memo key because one name can miss in a plain lookup yet be found by
  // resolve.
  const std::string_view kind = resolve ? "resolve" : "lookup";
  if (const auto* kept = memo.find(snapshot, model, kind)) return *kept;
  const auto* found = resolve ? snapshot_resolve(*snapshot, model) : snapshot_lookup(*snapshot, model);
  // `found` points into the snapshot, so the entry is made before the snapshot is moved away. A
  // miss is handed to the memo too, as nullptr.
  auto entry = found != nullptr ? catalog_model_from_entry(*found) : nullptr;
  return memo.keep(std::move(snapshot), model, kind, std::move(entry));
}

}  // namespace

std::shared_ptr<const CatalogModel> catalog_lookup(std::string_view model) { return memo_lookup(model, false); }

std::shared_ptr<const CatalogModel> catalog_resolve(std::string_view model) { return memo_lookup(model, true); }

}  // namespace corvane::catalog
