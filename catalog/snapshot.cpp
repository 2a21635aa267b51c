/*
 * Fills a catalogue snapshot, merging records by id and keeping the name indexes in step. Layers
 * go through the same insert as single records, so the order in which they are applied matters.
 */
#include "catalog/snapshot.hpp"

#include "catalog/aliases.hpp"
#include "catalog/merge.hpp"

namespace corvane::catalog {
namespace {

void add_to_index(std::map<std::string, IdSet, std::less<>>& index, std::string key, const std::string& id) {
  auto it = index.find(key);
  if (it == index.end()) it = index.emplace(std::move(key), IdSet{}).first;
  if (it->second.find(id) == it->second.end()) it->second.insert(id);
}

void index_model(CatalogSnapshot& catalog, const CatalogModel& model) {
  bool also_gemini = model.provider == "google";
  for (auto& form : model_name_forms(model.name)) {
    // `form` is moved into the bare index last, because the qualified keys are built from it
    // first.
    add_to_index(catalog.qualified_index, model.provider + "/" + form, model.id);
    if (also_gemini) add_to_index(catalog.qualified_index, "gemini/" + form, model.id);
    add_to_index(catalog.bare_index, std::move(form), model.id);
  }
}

}  // namespace

void insert_catalog_model(CatalogSnapshot& catalog, const CatalogModel& model) {
  auto it = catalog.models.find(model.id);
  // A new id starts as an empty entry and then takes the same merge as a known one.
  if (it == catalog.models.end()) {
    CatalogModel entry = new_catalog_model(model.provider, model.name);
    entry.source = model.source;
    it = catalog.models.emplace(model.id, std::move(entry)).first;
  }
  merge_catalog_model(it->second, model);
  index_model(catalog, model);
}

void apply_catalog_layer(CatalogSnapshot& catalog, const CatalogSnapshot& layer) {
  for (const auto& [id, model] : layer.models) insert_catalog_model(catalog, model);
  // A later layer's alias replaces an earlier one, while models merge.
  for (const auto& [alias, target] : layer.aliases) catalog.aliases.insert_or_assign(alias, target);
}

}  // namespace corvane::catalog
