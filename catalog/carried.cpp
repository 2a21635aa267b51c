#include "catalog/carried.hpp"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "catalog/builtin.hpp"
#include "catalog/import.hpp"
#include "embedded.hpp"

namespace corvane::catalog {

std::string_view carried_catalog_json() {
  auto text = embedded_file("catalog/public-catalog.json");
  return text.value_or(std::string_view{});
}

CatalogSnapshot carried_catalog() {
  CatalogSnapshot catalog;
  auto imported = import_catalog_into(catalog, carried_catalog_json(), std::nullopt);
  if (!imported) {
    // The carried document is the program's own data; failing to import it is a defect of the build.
    std::fprintf(stderr, "corvane: carried catalog does not import: %s\n",
                 catalog_error_display(imported.error()).c_str());
    std::abort();
  }
  apply_builtin_models(catalog);
  return catalog;
}

}  // namespace corvane::catalog
