// The catalogue import on any document: it gives records or one of its errors, never part of a catalogue. What it
// accepts goes into a snapshot, and the snapshot's models are listed as the models command lists them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalog/import.hpp"
#include "catalog/models_json.hpp"
#include "catalog/snapshot.hpp"
#include "fuzz/support/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::catalog;
  const std::string_view text = corvane::fuzz::as_text(data, size);
  const auto models = import_catalog_json(text, std::nullopt);
  CatalogSnapshot snapshot;
  const auto inserted = import_catalog_into(snapshot, text, std::nullopt);
  CORVANE_FUZZ_CHECK(models.has_value() == inserted.has_value());
  if (!models) {
    CORVANE_FUZZ_CHECK(snapshot.models.empty());
    return 0;
  }
  CORVANE_FUZZ_CHECK(*inserted == models->size());
  std::vector<const CatalogModel*> listed;
  for (const auto& [id, model] : snapshot.models) listed.push_back(&model);
  (void)write_models_json(listed);
  return 0;
}
