#pragma once
// Usage kept across the chunks of one translated stream. Chat Completions upstreams put finish reasons and the
// usage in different chunks; we hold finish reasons back and send one closing chunk that carries every finished
// choice together with the last usage and its cost information. Anthropic upstreams split usage between
// message_start (input and cache counts) and message_delta (output count); we merge them so the delta carries the
// whole usage. Everything kept is charged to the stream's shared RetentionBudget.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "streaming/retention.hpp"

namespace corvane::streaming {

// Part of the stream state; every operation below takes it alone. Empty at first and after stream_usage_clear.
struct UsageTracker {
  explicit UsageTracker(std::shared_ptr<RetentionBudget> shared_budget) : budget(std::move(shared_budget)) {}

  std::shared_ptr<RetentionBudget> budget;

  std::optional<double> cost_floor;     // the largest valid charge seen in any chunk's usage
  std::optional<double> provider_cost;  // the charge of a usage that came after every choice had finished
  nlohmann::json anthropic_usage;  // as received, merged member by member; null until a usage object came
  std::optional<nlohmann::json> latest_usage;
  std::optional<nlohmann::json> final_template;  // the envelope of the chunk where the first choice finished
  std::map<std::uint64_t, nlohmann::json> final_choices;  // finished choices with an empty delta, by index
  std::set<std::uint64_t> seen_choices;
  std::set<std::uint64_t> finished_choices;

  std::map<std::string, RetainedSize, std::less<>> member_charges;
  std::map<std::uint64_t, RetainedSize> choice_charges;
  RetainedSize usage_charge;
  RetainedSize template_charge;
  std::uint64_t retained_bytes = 0;
  std::uint64_t retained_items = 0;
};

// Records the chunk's usage and finished choices and returns the text to forward: compact, with the finish
// reasons held back as null. A syntax error is the Json error; a chunk over the stream budget is the Stream error
// "stream JSON exceeds complexity limit" and changes nothing; a failed charge returns the retained-state error
// with what was stored before it kept.
std::expected<std::string, gateway::GatewayError> merge_chunk_usage(UsageTracker& tracker, std::string_view chunk);
// The same for a chunk value about to be written: the result is what merge_chunk_usage gives for its compact text.
// The same without the writing: `chunk` is left as the value merge_chunk_usage_kept would write.
std::expected<void, gateway::GatewayError> merge_chunk_usage_unwritten(UsageTracker& tracker, nlohmann::json& chunk);
// The same for a chunk whose writing is known to be within the stream budget (a small chunk read from a small
// text): not measured again.
std::expected<void, gateway::GatewayError> merge_chunk_usage_unwritten_within_budget(UsageTracker& tracker,
                                                                                   nlohmann::json& chunk);
// The same, leaving in `chunk` the value its text was written from.
std::expected<std::string, gateway::GatewayError> merge_chunk_usage_kept(UsageTracker& tracker, nlohmann::json& chunk);
std::expected<std::string, gateway::GatewayError> merge_chunk_usage_value(UsageTracker& tracker,
                                                                          nlohmann::json chunk);

// What the merge does for a chunk of one unfinished choice with a non-empty delta and no usage, which it leaves
// as it is: only the bookkeeping.
std::expected<void, gateway::GatewayError> merge_open_choice_usage(UsageTracker& tracker, std::uint64_t index);

// The closing chunk: the envelope of the first finishing chunk with every finished choice by index and the last
// usage, in which the provider's final charge sets "cost", or else a seen charge becomes
// "provider_cost_floor_usd" in place of "cost", "cost_usd" and "cost_source"; the tracker is then cleared.
// Nothing when no choice finished.
std::optional<std::string> final_usage_chunk(UsageTracker& tracker);
// The same closing chunk as the value its text is written from.
std::optional<nlohmann::json> final_usage_chunk_value(UsageTracker& tracker);

// Empties the tracker and returns its charges to the budget.
void stream_usage_clear(UsageTracker& tracker);
// The same, under the name the stream state's reset uses.
inline void retained_stream_clear_final(UsageTracker& tracker) { stream_usage_clear(tracker); }

// For the wire name "anthropic" only: merges the usage of a "message_start" ("/message/usage") or
// "message_delta" ("/usage") event, and gives a message_delta event the merged usage once any usage came (one
// that came with none keeps none: nothing was counted). Fails with the
// retained-state error when the usage cannot be retained.
std::expected<void, gateway::GatewayError> anthropic_stream_usage(UsageTracker& tracker, std::string_view wire_name,
                                                                  nlohmann::json& event);
// Its merge of one usage value (none, or what the event's usage member reads as); the same failure.
std::expected<void, gateway::GatewayError> anthropic_stream_usage_merge(UsageTracker& tracker,
                                                                        const nlohmann::json* usage);

}  // namespace corvane::streaming
