#pragma once
// The models the program knows without any download: the built-in table, its metadata, and Claude reasoning defaults.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/model.hpp"
#include "catalog/snapshot.hpp"

namespace corvane::catalog {

struct BuiltinModel {
  std::string_view id;  // provider, "/", model
  std::string_view provider;
  std::string_view model;
  std::string_view label;
  std::optional<std::uint32_t> context_window_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  ModelCapabilities capabilities;
  ModelFamily family;
};

// The current models (the ones offered for listing), then further known ones, in table order.
std::span<const BuiltinModel> builtin_current_models();
std::span<const BuiltinModel> builtin_earlier_models();

// Rows of the current part whose provider is one of `providers`, in table order.
std::vector<const BuiltinModel*> builtin_models(std::span<const std::string_view> providers);

// The first row, current part then earlier part, whose id or model equals `id` exactly.
const BuiltinModel* builtin_model(std::string_view id);

// Adds the built-in table and then the built-in metadata to `catalog` through insert-or-merge (source builtin).
void apply_builtin_models(CatalogSnapshot& catalog);

// The default reasoning controls of a Claude model id (case, "." and "_" and a trailing 8-digit date ignored).
std::vector<ReasoningOption> claude_reasoning_options(std::string_view id);

// The built-in metadata document: one object keyed by "provider/model".
std::string_view builtin_metadata_json();

}  // namespace corvane::catalog
