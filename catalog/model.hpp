#pragma once
// One catalogue entry: what is known about one model of one provider, and where each piece of it came from.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/time.hpp"
#include "model/model_family.hpp"

namespace corvane::catalog {

using model::ModelFamily;

// A three-valued capability answer; `unknown` wherever nothing was said.
enum class Support : std::uint8_t { supported, unsupported, unknown };

enum class EffortLevel : std::uint8_t { none, minimal, low, medium, high, xhigh, max };

// The layer a value came from. The declared order is not the rank order: see source_rank.
enum class ModelSource : std::uint8_t { builtin, public_catalog, local, provider_api };

// Merge and pricing rank, lowest first: public_catalog 1, builtin 2, provider_api 3, local 4.
int source_rank(ModelSource source);

std::string_view support_name(Support value);
std::string_view effort_level_name(EffortLevel value);
std::string_view model_source_name(ModelSource value);

struct ModelCapabilities {
  Support tools = Support::unknown;
  Support streaming = Support::unknown;
  Support images = Support::unknown;
  Support prompt_cache = Support::unknown;
  Support structured_output = Support::unknown;
  Support parallel_tool_calls = Support::unknown;
  Support reasoning = Support::unknown;
  Support forced_tool_choice = Support::unknown;

  bool operator==(const ModelCapabilities&) const = default;
};

// Prices in US dollars per million tokens; each may be absent on its own.
struct Cost {
  std::optional<double> input;
  std::optional<double> output;
  std::optional<double> cache_read;
  std::optional<double> cache_write;

  bool operator==(const Cost&) const = default;
};

// Prices that apply to a request with strictly more than `above_input_tokens` input tokens.
struct ContextCostTier {
  std::uint64_t above_input_tokens = 0;
  Cost cost;

  bool operator==(const ContextCostTier&) const = default;
};

struct Modalities {
  std::vector<std::string> input;
  std::vector<std::string> output;

  bool operator==(const Modalities&) const = default;
};

// One way in which a model's reasoning can be controlled.
struct ReasoningOption {
  struct Effort {
    std::vector<EffortLevel> values;
    bool operator==(const Effort&) const = default;
  };
  // An absent bound is open.
  struct BudgetTokens {
    std::optional<std::uint32_t> min;
    std::optional<std::uint32_t> max;
    bool operator==(const BudgetTokens&) const = default;
  };

  std::variant<Effort, BudgetTokens> value;

  bool operator==(const ReasoningOption&) const = default;
};

using CalendarDate = std::chrono::year_month_day;
using UtcTime = json::UtcTime;  // nanosecond precision

struct CatalogModel {
  std::string id;  // provider, "/", name
  std::string provider;
  std::string name;
  std::string label;
  std::optional<std::uint32_t> context_window_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  ModelCapabilities capabilities;
  Support embeds = Support::unknown;
  std::optional<std::uint32_t> embedding_dimensions;
  std::optional<ModelFamily> family;
  std::optional<Cost> cost;
  // Absent and empty are different: an empty list says "no tiers" and replaces tiers of lower-ranked layers.
  std::optional<std::vector<ContextCostTier>> context_cost_tiers;
  std::vector<ReasoningOption> reasoning_options;
  Modalities modalities;
  std::optional<CalendarDate> knowledge_cutoff;
  std::optional<CalendarDate> release_date;
  std::optional<bool> open_weights;
  ModelSource source = ModelSource::builtin;
  std::optional<UtcTime> fetched_at;
  // Dotted field path -> the layer that last set it. std::map keeps the byte order of the paths.
  std::map<std::string, ModelSource, std::less<>> field_sources;

  bool operator==(const CatalogModel&) const = default;
};

// The empty entry for a model seen for the first time: label = name, source builtin until its layer sets its own.
CatalogModel new_catalog_model(std::string_view provider, std::string_view name);

// The source of the field at `path`: its recorded source, else the entry's own.
ModelSource field_source(const CatalogModel& model, std::string_view path);

}  // namespace corvane::catalog
