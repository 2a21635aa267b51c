/*
 * Holds the ranking used to settle merges, the text names of the enumerations, and helpers that
 * create an entry and look up where a field came from. The names are what the JSON writer emits,
 * and the Support and EffortLevel spellings match those the member readers accept.
 */
#include "catalog/model.hpp"

namespace corvane::catalog {

int source_rank(ModelSource source) {
  switch (source) {
    case ModelSource::public_catalog: return 1;
    case ModelSource::builtin: return 2;
    case ModelSource::provider_api: return 3;
    case ModelSource::local: return 4;
  }
  // Reached only by a value outside the enumerators, which then ranks below all four layers.
  return 0;
}

std::string_view support_name(Support value) {
  switch (value) {
    case Support::supported: return "supported";
    case Support::unsupported: return "unsupported";
    case Support::unknown: return "unknown";
  }
  return "unknown";
}

std::string_view effort_level_name(EffortLevel value) {
  switch (value) {
    case EffortLevel::none: return "none";
    case EffortLevel::minimal: return "minimal";
    case EffortLevel::low: return "low";
    case EffortLevel::medium: return "medium";
    case EffortLevel::high: return "high";
    case EffortLevel::xhigh: return "xhigh";
    case EffortLevel::max: return "max";
  }
  return "none";
}

std::string_view model_source_name(ModelSource value) {
  switch (value) {
    case ModelSource::builtin: return "builtin";
    case ModelSource::public_catalog: return "public_catalog";
    case ModelSource::local: return "local";
    case ModelSource::provider_api: return "provider_api";
  }
  return "builtin";
}

CatalogModel new_catalog_model(std::string_view provider, std::string_view name) {
  CatalogModel model;
  model.id.reserve(provider.size() + 1 + name.size());
  model.id.append(provider).append("/").append(name);
  model.provider = provider;
  model.name = name;
  model.label = name;
  return model;
}

// The path must be spelled as the merge records it: "cost.input" finds its source, while plain
// "cost" falls back to the entry's.
ModelSource field_source(const CatalogModel& model, std::string_view path) {
  auto it = model.field_sources.find(path);
  return it != model.field_sources.end() ? it->second : model.source;
}

}  // namespace corvane::catalog
