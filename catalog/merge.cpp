/*
 * Folds one incoming record into an existing entry, deciding each field on its own. A value is
 * taken when it counts as set and no higher-ranked source is recorded for its path; what counts as
 * set differs by field. Merger carries the entry, the incoming rank and a changed flag through the
 * whole pass. That flag is read last, to decide whether the entry's own source and fetch time
 * move.
 */
#include "catalog/merge.hpp"

#include <cmath>

namespace corvane::catalog {
namespace {

// Rejects absent, NaN, infinite and negative prices. Zero passes, so a free model can be recorded
// as such.
bool usable_price(const std::optional<double>& price) {
  return price && std::isfinite(*price) && !(*price < 0.0);
}

class Merger {
 public:
  Merger(CatalogModel& entry, ModelSource incoming) : entry_(entry), incoming_(incoming), rank_(source_rank(incoming)) {}

  // Takes the field when the incoming value counts as set and no higher-ranked source recorded it.
  template <typename T>
  void field(std::string_view path, bool is_set, T& target, const T& value) {
    // An unset value leaves the target alone, so a merge cannot clear a field. Taking an equal
    // value still records the new source and counts as a change.
    if (!is_set || !allowed(path)) return;
    target = value;
    record(path);
  }

  // A path with no recorded source is open to any layer, even if the entry's own source ranks
  // higher. With builtin (2) recorded, public_catalog (1) is refused, while builtin and
  // provider_api (3) are let in.
  bool allowed(std::string_view path) const {
    auto it = entry_.field_sources.find(path);
    return it == entry_.field_sources.end() || source_rank(it->second) <= rank_;
  }

  void record(std::string_view path) {
    auto it = entry_.field_sources.find(path);
    if (it == entry_.field_sources.end()) {
      entry_.field_sources.emplace(std::string(path), incoming_);
    } else {
      it->second = incoming_;
    }
    changed_ = true;
  }

  bool changed() const { return changed_; }

 private:
  CatalogModel& entry_;
  ModelSource incoming_;
  int rank_;
  bool changed_ = false;
};

}  // namespace

void merge_catalog_model(CatalogModel& entry, const CatalogModel& in) {
  Merger m(entry, in.source);
  // new_catalog_model sets the label to the name, so a label equal to the name is treated as unset
  // and does not displace a real one.
  m.field("label", in.label != in.name, entry.label, in.label);
  m.field("context_window_tokens", in.context_window_tokens.has_value(), entry.context_window_tokens,
          in.context_window_tokens);
  m.field("max_output_tokens", in.max_output_tokens.has_value(), entry.max_output_tokens, in.max_output_tokens);
  m.field("family", in.family.has_value(), entry.family, in.family);
  m.field("reasoning_options", !in.reasoning_options.empty(), entry.reasoning_options, in.reasoning_options);
  m.field("knowledge_cutoff", in.knowledge_cutoff.has_value(), entry.knowledge_cutoff, in.knowledge_cutoff);
  m.field("release_date", in.release_date.has_value(), entry.release_date, in.release_date);
  m.field("open_weights", in.open_weights.has_value(), entry.open_weights, in.open_weights);

  auto capability = [&](std::string_view path, Support& target, Support value) {
    m.field(path, value != Support::unknown, target, value);
  };
  auto& caps = entry.capabilities;
  const auto& inc = in.capabilities;
  capability("capabilities.tools", caps.tools, inc.tools);
  capability("capabilities.streaming", caps.streaming, inc.streaming);
  capability("capabilities.images", caps.images, inc.images);
  capability("capabilities.prompt_cache", caps.prompt_cache, inc.prompt_cache);
  capability("capabilities.structured_output", caps.structured_output, inc.structured_output);
  capability("capabilities.parallel_tool_calls", caps.parallel_tool_calls, inc.parallel_tool_calls);
  capability("capabilities.reasoning", caps.reasoning, inc.reasoning);
  capability("capabilities.forced_tool_choice", caps.forced_tool_choice, inc.forced_tool_choice);
  capability("embeds", entry.embeds, in.embeds);

  m.field("embedding_dimensions", in.embedding_dimensions.has_value(), entry.embedding_dimensions,
          in.embedding_dimensions);
  m.field("modalities.input", !in.modalities.input.empty(), entry.modalities.input, in.modalities.input);
  m.field("modalities.output", !in.modalities.output.empty(), entry.modalities.output, in.modalities.output);
  // Tests presence rather than emptiness, unlike the lists above, so an empty tier list can
  // replace earlier tiers.
  m.field("context_cost_tiers", in.context_cost_tiers.has_value(), entry.context_cost_tiers, in.context_cost_tiers);

  // Prices are merged one by one but land as one cost: an entry gains a cost only when at least one price was taken.
  if (in.cost) {
    // Starts from a copy of the current prices, so those not taken survive. If input 3 is recorded
    // from local, and public_catalog brings input 2 and output 15 with no source recorded for
    // output, the result is input 3, output 15.
    Cost merged = entry.cost.value_or(Cost{});
    bool taken = false;
    auto price = [&](std::string_view path, std::optional<double>& target, const std::optional<double>& value) {
      if (!usable_price(value) || !m.allowed(path)) return;
      target = value;
      m.record(path);
      taken = true;
    };
    price("cost.input", merged.input, in.cost->input);
    price("cost.output", merged.output, in.cost->output);
    price("cost.cache_read", merged.cache_read, in.cost->cache_read);
    price("cost.cache_write", merged.cache_write, in.cost->cache_write);
    if (taken) entry.cost = merged;
  }

  if (m.changed()) {
    // The entry's source can rise or stay level but not drop: a builtin entry that gains one field
    // from public_catalog remains builtin, and field_sources alone shows where that field came
    // from.
    if (source_rank(entry.source) <= source_rank(in.source)) entry.source = in.source;
    if (in.fetched_at) entry.fetched_at = in.fetched_at;
  }
}

}  // namespace corvane::catalog
