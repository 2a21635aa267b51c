#pragma once
// How an Anthropic model's reasoning is steered (adaptive thinking with an effort word, or an explicit thinking
// budget), the effort word a request asks for, the nearest level the model takes, and the thinking budget.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/model.hpp"
#include "catalog/snapshot.hpp"
#include "gateway/gateway_error.hpp"

namespace corvane::providers {

struct AnthropicReasoningControl {
  // No thinking member comes from `reasoning_effort`.
  struct Unsupported {
    bool operator==(const Unsupported&) const = default;
  };
  // Adaptive thinking; `levels` is never empty.
  struct AdaptiveEffort {
    std::vector<catalog::EffortLevel> levels;
    bool operator==(const AdaptiveEffort&) const = default;
  };
  struct ThinkingBudget {
    std::uint64_t min = 1024;
    std::optional<std::uint64_t> max;
    bool operator==(const ThinkingBudget&) const = default;
  };

  std::variant<Unsupported, AdaptiveEffort, ThinkingBudget> value;

  bool operator==(const AnthropicReasoningControl&) const = default;
};

// From the catalogue entry of "anthropic/" + model, else the built-in Claude options of the id. A catalogue that
// says the model has no reasoning wins over any options. `snapshot` may be null (no catalogue).
AnthropicReasoningControl anthropic_model_options(const catalog::CatalogSnapshot* snapshot, std::string_view model);
// The same against the process-wide catalogue.
AnthropicReasoningControl anthropic_model_options(std::string_view model);

// The effort word for a `reasoning_effort` text; `pro` (reasoning_mode "pro") asks one step more. Unknown words,
// the empty one included, read as "medium".
std::string_view anthropic_requested_effort(std::string_view effort, bool pro);

// The `output_config.effort` word: the model's lowest level at or above the one asked, else its highest. Controls
// other than adaptive effort always give "high"; a word outside the level order asks for "high".
std::string_view anthropic_effort_level(const AnthropicReasoningControl& control, std::string_view word);

// The thinking budget for `max_tokens`, kept below it and within the model's bounds; a 400 when the model takes no
// budget or its minimum does not fit.
std::expected<std::uint64_t, gateway::GatewayError> anthropic_thinking_budget(const AnthropicReasoningControl& control,
                                                                              std::string_view word,
                                                                              std::uint64_t max_tokens);

}  // namespace corvane::providers
