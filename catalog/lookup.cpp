/*
 * Finds the catalogue entry for a model name inside one snapshot. Aliases are followed first, then
 * the name is tried as an exact id, through the built-in table, and in the qualified and bare
 * indexes; snapshot_resolve repeats this without variant suffixes. Returned pointers lead into the
 * snapshot, so the caller must keep it alive.
 */
#include "catalog/lookup.hpp"

#include <vector>

#include "catalog/builtin.hpp"
#include "catalog/variant.hpp"

namespace corvane::catalog {
namespace {

const CatalogModel* find_model(const CatalogSnapshot& snapshot, std::string_view id) {
  auto it = snapshot.models.find(id);
  return it == snapshot.models.end() ? nullptr : &it->second;
}

// A name form matches only when exactly one model produces it.
const CatalogModel* unique_in(const CatalogSnapshot& snapshot, const IdSet& ids) {
  return ids.size() == 1 ? find_model(snapshot, *ids.begin()) : nullptr;
}

}  // namespace

const CatalogModel* snapshot_lookup(const CatalogSnapshot& snapshot, std::string_view model) {
  std::string_view key = model;
  std::vector<std::string_view> visited;
  for (auto alias = snapshot.aliases.find(key); alias != snapshot.aliases.end(); alias = snapshot.aliases.find(key)) {
    // With a -> b -> a, the second "a" is found in `visited` and the lookup gives up without
    // trying the other forms.
    if (std::find(visited.begin(), visited.end(), key) != visited.end()) return nullptr;  // alias loop
    visited.push_back(key);
    key = alias->second;
  }

  if (const auto* exact = find_model(snapshot, key)) return exact;
  if (const auto* row = builtin_model(key)) {
    if (const auto* entry = find_model(snapshot, row->id)) return entry;
  }
  // An ambiguous qualified name ends the search with null; it does not go on to the bare index.
  if (auto it = snapshot.qualified_index.find(key); it != snapshot.qualified_index.end()) {
    return unique_in(snapshot, it->second);
  }
  if (auto it = snapshot.bare_index.find(key); it != snapshot.bare_index.end()) {
    return unique_in(snapshot, it->second);
  }
  return nullptr;
}

const CatalogModel* snapshot_resolve(const CatalogSnapshot& snapshot, std::string_view model) {
  if (const auto* found = snapshot_lookup(snapshot, model)) return found;
  std::string_view stripped = strip_variant_suffixes(model);
  if (stripped == model) return nullptr;
  return snapshot_lookup(snapshot, stripped);
}

// The copy lets the result outlive the snapshot.
std::shared_ptr<const CatalogModel> catalog_model_from_entry(const CatalogModel& entry) {
  return std::make_shared<const CatalogModel>(entry);
}

}  // namespace corvane::catalog
