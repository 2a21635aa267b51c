#pragma once
// Finding one catalogue entry for a model string: aliases, exact id, the built-in table, the identity index, and
// the variant-suffix fallback.
#include <memory>
#include <string_view>

#include "catalog/model.hpp"
#include "catalog/snapshot.hpp"

namespace corvane::catalog {

// The entry inside `snapshot` (valid while the snapshot is held), or nullptr. Byte-exact, case-sensitive.
const CatalogModel* snapshot_lookup(const CatalogSnapshot& snapshot, std::string_view model);

// snapshot_lookup, then once more with every variant suffix stripped from the end.
const CatalogModel* snapshot_resolve(const CatalogSnapshot& snapshot, std::string_view model);

// A full, independently owned copy of an entry, for callers that keep it past the snapshot.
std::shared_ptr<const CatalogModel> catalog_model_from_entry(const CatalogModel& entry);

}  // namespace corvane::catalog
