#pragma once
// The catalogue structure: models by id, aliases, and the identity index that finds a model by other spellings.
#include <map>
#include <set>
#include <string>

#include "catalog/model.hpp"

namespace corvane::catalog {

using IdSet = std::set<std::string, std::less<>>;

struct CatalogSnapshot {
  std::map<std::string, CatalogModel, std::less<>> models;  // id -> entry
  std::map<std::string, std::string, std::less<>> aliases;  // alias -> target id
  std::map<std::string, IdSet, std::less<>> qualified_index;  // "provider/form" -> ids
  std::map<std::string, IdSet, std::less<>> bare_index;       // "form" -> ids
};

// Inserts the record, merging it into an existing entry of the same id, and indexes its name forms (a "google" record
// is indexed under "gemini/" too). Both index maps only ever grow.
void insert_catalog_model(CatalogSnapshot& catalog, const CatalogModel& model);

// Inserts every model of `layer` in id order, then copies its aliases over those of the same name.
void apply_catalog_layer(CatalogSnapshot& catalog, const CatalogSnapshot& layer);

}  // namespace corvane::catalog
