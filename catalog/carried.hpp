#pragma once
// The catalogue the program carries: its own public-format snapshot, then the built-in layer.
#include <string_view>

#include "catalog/snapshot.hpp"

namespace corvane::catalog {

// The carried public-format document, compiled into the binary.
std::string_view carried_catalog_json();

// A fresh catalogue holding the carried snapshot with the built-in table and metadata applied over it.
CatalogSnapshot carried_catalog();

}  // namespace corvane::catalog
