#pragma once
// The fixed costs of reasoning metadata derived from an upstream answer or stream event. A block and an origin are
// charged beside the texts they hold, and both cost more for a longer serving scope, whose texts every origin copies.
#include <cstdint>
#include <expected>
#include <optional>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "streaming/retention.hpp"

namespace corvane::reasoning {

inline constexpr std::uint64_t kBlockMetadataBytes = 1081;
inline constexpr std::uint64_t kOriginMetadataBytes = 769;

// The byte lengths of the scope's provider, model and account key (0 without one); nothing when the sum overflows.
std::optional<std::uint64_t> scope_length(const gateway::ReplayScope& scope);

// A block made from a flat text of `text_length` bytes: 2 x (scope length + text length + 1081) bytes and 4 items.
// An overflowing sum is the budget's error.
std::expected<void, gateway::GatewayError> charge_block_metadata(const gateway::ReplayScope& scope,
                                                                 streaming::MetadataBudget& budget,
                                                                 std::uint64_t text_length);

}  // namespace corvane::reasoning
