#pragma once
// Merging one incoming record onto an existing entry of the same id, field by field, by source rank.
#include "catalog/model.hpp"

namespace corvane::catalog {

// Each field the incoming record sets replaces the entry's value unless the entry recorded it from a higher-ranked
// source; equal rank lets the later record win. Provenance goes to `field_sources` under the field's dotted path.
void merge_catalog_model(CatalogModel& entry, const CatalogModel& incoming);

}  // namespace corvane::catalog
