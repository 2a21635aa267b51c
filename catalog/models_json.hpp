#pragma once
// The JSON model listing: every member of every entry, in declared order, pretty-printed with a two-space indent.
#include <span>
#include <string>

#include "catalog/model.hpp"

namespace corvane::catalog {

// Entries are written in the order given (the listing passes the snapshot's models in id order). Absent values are
// written as null; nothing is omitted. An empty list gives "[]".
std::string write_models_json(std::span<const CatalogModel* const> models);

}  // namespace corvane::catalog
