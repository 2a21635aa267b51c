/*
 * Cuts listed suffixes off a model string, one per pass, without copying text.
 */
#include "catalog/variant.hpp"

namespace corvane::catalog {

std::string_view strip_variant_suffixes(std::string_view model) {
  bool cut = true;
  while (cut) {
    cut = false;
    for (auto suffix : kVariantSuffixes) {
      if (model.ends_with(suffix)) {
        model.remove_suffix(suffix.size());
        cut = true;
        // Restarting lets "m:nitro:free" lose ":free", then the earlier-listed ":nitro".
        break;
      }
    }
  }
  return model;
}

}  // namespace corvane::catalog
