#pragma once
// The replay-metadata budget of one converted request: what a request may carry back to be verified against its
// receipts, measured on the value the conversion built.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "receipts/receipts.hpp"

namespace corvane::proxy::wire {

inline constexpr std::string_view kReplayMetadataOverLimit = receipts::kReceiptsOverLimit;

// Depth 128, the limits' JSON nodes and JSON bytes.
json::JsonBudget replay_metadata_budget(const receipts::ReplayReadBudget& limits);

// `value` unchanged when it is within replay_metadata_budget(limits), else the over-limit text.
std::expected<nlohmann::json, std::string> replay_metadata_within_limit(nlohmann::json value,
                                                                         const receipts::ReplayReadBudget& limits);

}  // namespace corvane::proxy::wire
