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

// A request, as sent or as converted, past the size or the complexity (nodes, bytes, depth) the gateway takes.
inline constexpr std::string_view kWireBodyTooLarge = "request exceeds size limit";
inline constexpr std::string_view kWireJsonTooComplex = "request JSON exceeds complexity limit";

// Depth 128, the limits' JSON nodes and JSON bytes.
json::JsonBudget replay_metadata_budget(const receipts::ReplayReadBudget& limits);

// `value` unchanged when it is within replay_metadata_budget(limits), else kWireJsonTooComplex: what passes the
// limit is the converted request itself.
std::expected<nlohmann::json, std::string> replay_metadata_within_limit(nlohmann::json value,
                                                                         const receipts::ReplayReadBudget& limits);

}  // namespace corvane::proxy::wire
