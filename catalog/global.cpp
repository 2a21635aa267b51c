#include "catalog/global.hpp"

#include "catalog/lookup.hpp"

#include <array>
#include <string>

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

// A snapshot never changes and requests name the same few models over and over, so each thread keeps the last
// few answers with the snapshot they came from (which keeps that snapshot, and so the pointer, alive).
struct LookupMemo {
  std::shared_ptr<const CatalogSnapshot> snapshot;
  bool resolve = false;
  std::string model;
  std::shared_ptr<const CatalogModel> entry;
};

std::shared_ptr<const CatalogModel> memo_lookup(std::string_view model, bool resolve) {
  const auto& handle = catalog_global();
  if (!handle) return nullptr;
  auto snapshot = handle_snapshot(*handle);
  thread_local std::array<LookupMemo, 4> memos;
  thread_local std::size_t next_memo = 0;
  for (const LookupMemo& memo : memos) {
    if (memo.snapshot == snapshot && memo.resolve == resolve && memo.model == model) return memo.entry;
  }
  const auto* found = resolve ? snapshot_resolve(*snapshot, model) : snapshot_lookup(*snapshot, model);
  auto entry = found != nullptr ? catalog_model_from_entry(*found) : nullptr;
  LookupMemo& slot = memos[next_memo];
  next_memo = (next_memo + 1) % memos.size();
  slot = LookupMemo{std::move(snapshot), resolve, std::string(model), entry};
  return entry;
}

}  // namespace

std::shared_ptr<const CatalogModel> catalog_lookup(std::string_view model) { return memo_lookup(model, false); }

std::shared_ptr<const CatalogModel> catalog_resolve(std::string_view model) { return memo_lookup(model, true); }

}  // namespace corvane::catalog
